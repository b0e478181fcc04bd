# http_bench: the HTTP server beside nginx under wrk (history page, file
# ranges) and the long-poll fan-out (see --help). Needs wrk and nginx.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE callvane_http callvane_records callvane_history)
# The server in this program allocates with what the daemon links (jemalloc
# where it is installed, with the daemon's settings), so the fan-out's frees
# cost what they cost users.
if(NOT CALLVANE_SANITIZE)
  find_library(CALLVANE_JEMALLOC_LIBRARY jemalloc)
  if(CALLVANE_JEMALLOC_LIBRARY)
    target_link_libraries(http_bench PRIVATE ${CALLVANE_JEMALLOC_LIBRARY})
    target_compile_definitions(http_bench PRIVATE CALLVANE_JEMALLOC=1)
  endif()
endif()
