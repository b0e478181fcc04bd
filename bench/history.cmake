# The history store against SQLite: commit rate, page reads, file size.
# The full workload (1,000,000 records) is chosen on the command line:
#   history_bench --history_records=1000000
find_package(SQLite3)
if(SQLite3_FOUND)
  add_executable(history_bench ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp)
  target_link_libraries(history_bench PRIVATE callvane_history SQLite::SQLite3 benchmark::benchmark)
endif()
