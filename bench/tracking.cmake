add_executable(tracking_bench ${CMAKE_CURRENT_LIST_DIR}/tracking_bench.cpp)
target_link_libraries(tracking_bench PRIVATE callvane_tracking benchmark::benchmark)
