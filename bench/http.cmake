# http_bench: the HTTP server beside nginx under wrk (history page, file
# ranges) and the long-poll fan-out (see --help). Needs wrk and nginx.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE callvane_http callvane_records callvane_history)
# The server in this program allocates as the daemon does, so the
# fan-out's frees cost what they cost users.
callvane_link_allocator(http_bench)
