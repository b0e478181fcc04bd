# cdr_writer_bench: call records a second through the CDR writer beside
# storing them one by one; with the sync shim, on a slow disk.
add_executable(cdr_writer_bench ${CMAKE_CURRENT_LIST_DIR}/cdr_writer_bench.cpp)
target_link_libraries(cdr_writer_bench PRIVATE callvane_delivery)
add_library(sync_delay_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/sync_delay_shim.cpp)
target_link_libraries(sync_delay_shim PRIVATE ${CMAKE_DL_LIBS})
