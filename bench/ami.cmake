add_executable(ami_bench ${CMAKE_CURRENT_LIST_DIR}/ami_bench.cpp)
target_link_libraries(ami_bench PRIVATE callvane_ami callvane_pbxsim)
