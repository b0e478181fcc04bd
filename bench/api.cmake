# api_bench: command round trips and the streamed activeCalls reply over a
# nats-server it starts itself, and six commands against a silent PBX (see --help).
add_executable(api_bench ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp)
target_link_libraries(api_bench PRIVATE callvane_api callvane_queue callvane_nats callvane_tracking callvane_ami
  callvane_pbxsim)
