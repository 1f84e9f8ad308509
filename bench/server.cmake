# POP3 load generator over loopback: whole sessions per second at several
# client counts, and the NOOP reply time after idle periods (pop3_load --idle).
# A bounded program of its own rather than a Google Benchmark: it drives a
# real server process and reports its own figures.
add_executable(pop3_load ${CMAKE_CURRENT_LIST_DIR}/pop3_load.cpp)
target_link_libraries(pop3_load PRIVATE pop3_client suite_testing brellis Threads::Threads)
target_compile_definitions(pop3_load PRIVATE VORNEL_BINARY="$<TARGET_FILE:vornel>")
add_dependencies(pop3_load vornel)
