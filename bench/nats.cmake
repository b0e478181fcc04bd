# nats_bench: publish throughput and request latency of the NATS client
# against a running nats-server (see --help).
add_executable(nats_bench ${CMAKE_CURRENT_LIST_DIR}/nats_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/nats_stream_bench.cpp)
target_link_libraries(nats_bench PRIVATE callvane_nats callvane_queue callvane_delivery)

# nats_paced_bench: CPU per publication and flusher wake-ups at the live
# path's pace (small batches, idle between them), on a server of its own.
add_executable(nats_paced_bench ${CMAKE_CURRENT_LIST_DIR}/nats_paced_bench.cpp)
target_link_libraries(nats_paced_bench PRIVATE callvane_nats)
