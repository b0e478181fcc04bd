add_executable(uni_bench ${CMAKE_CURRENT_LIST_DIR}/uni_bench.cpp)
target_link_libraries(uni_bench PRIVATE callvane_uni benchmark::benchmark)
