# The named lock and the trace, uncontended.
add_executable(lock_bench ${CMAKE_CURRENT_LIST_DIR}/lock_bench.cpp)
target_link_libraries(lock_bench PRIVATE brellis benchmark::benchmark_main)
