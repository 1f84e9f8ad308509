# DES and crypt against the system's crypt and OpenSSL's DES in the same run.
find_package(OpenSSL REQUIRED)
add_executable(des_bench ${CMAKE_CURRENT_LIST_DIR}/des_bench.cpp)
target_link_libraries(des_bench PRIVATE brellis benchmark::benchmark_main crypt OpenSSL::Crypto)
# OpenSSL 3 keeps single DES only in its deprecated low-level interface.
target_compile_options(des_bench PRIVATE -Wno-deprecated-declarations)
