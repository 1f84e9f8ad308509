# The cipher stream and local delivery.
add_executable(mailtool_bench ${CMAKE_CURRENT_LIST_DIR}/mailtool_bench.cpp)
target_link_libraries(mailtool_bench PRIVATE maildeliver_core mailstore brellis suite_testing benchmark::benchmark_main)
