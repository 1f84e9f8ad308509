# TLS against plain POP3 over loopback: RETR throughput, handshakes per
# second at 8 clients, resident memory per idle session. A program of its
# own: it drives a real server process and reports its own figures.
add_executable(tls_bench ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp)
target_link_libraries(tls_bench PRIVATE pop3_client tls_testing suite_testing Threads::Threads)
target_compile_definitions(tls_bench PRIVATE MAILUSER_BINARY="$<TARGET_FILE:mailuser>"
  MAILDELIVER_BINARY="$<TARGET_FILE:maildeliver>")
add_dependencies(tls_bench vornel mailuser maildeliver)
