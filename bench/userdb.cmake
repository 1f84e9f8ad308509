# The user database: locked accesses, the store's open and close, and the
# cost of other journal and sync settings for comparison.
add_executable(userdb_bench ${CMAKE_CURRENT_LIST_DIR}/userdb_bench.cpp)
target_link_libraries(userdb_bench PRIVATE brellis benchmark::benchmark_main SQLite::SQLite3)
