# The user database at scale: 100,000 accounts and a 100,000-message
# maildrop, against a real server process (a bounded program of its own).
add_executable(scale_bench ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp)
target_link_libraries(scale_bench PRIVATE pop3_client suite_testing brellis Threads::Threads)
target_compile_definitions(scale_bench PRIVATE VORNEL_BINARY="$<TARGET_FILE:vornel>"
  MAILUSER_BINARY="$<TARGET_FILE:mailuser>")
add_dependencies(scale_bench vornel mailuser)
