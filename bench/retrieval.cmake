# The POP3 server over loopback: RETR throughput (beside the key chain's
# ceiling) and whole sessions per second.
add_executable(retr_bench ${CMAKE_CURRENT_LIST_DIR}/retr_bench.cpp)
target_link_libraries(retr_bench PRIVATE mailstore brellis suite_testing benchmark::benchmark Threads::Threads)
target_compile_definitions(retr_bench PRIVATE VORNEL_BINARY="$<TARGET_FILE:vornel>"
  MAILUSER_BINARY="$<TARGET_FILE:mailuser>" MAILDELIVER_BINARY="$<TARGET_FILE:maildeliver>")
target_include_directories(retr_bench PRIVATE ${PROJECT_SOURCE_DIR}/mailtool/tests)
add_dependencies(retr_bench vornel mailuser maildeliver)
