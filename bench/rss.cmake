# rss_bench: the HTTP server's resident size after a load, per malloc variant (see --help).
add_executable(rss_bench ${CMAKE_CURRENT_LIST_DIR}/rss_bench.cpp)
target_link_libraries(rss_bench PRIVATE callvane_http callvane_records callvane_history)
