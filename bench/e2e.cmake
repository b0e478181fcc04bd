# e2e_bench: callvane in production mode between the PBX simulator and
# nats-server; AMI event -> provider.v1.calls latency beside a bare
# publish -> subscribe hop through the same server (see --help).
add_executable(e2e_bench ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cpp)
target_link_libraries(e2e_bench PRIVATE callvane_pbxsim callvane_nats callvane_common)
target_compile_definitions(e2e_bench PRIVATE CALLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  CALLVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(e2e_bench callvane)
