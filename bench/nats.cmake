# nats_bench: publish throughput and request latency of the NATS client
# against a running nats-server (see --help).
add_executable(nats_bench ${CMAKE_CURRENT_LIST_DIR}/nats_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/nats_stream_bench.cpp)
target_link_libraries(nats_bench PRIVATE callvane_nats callvane_queue callvane_delivery)
