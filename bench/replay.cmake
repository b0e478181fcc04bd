add_executable(replay_bench ${CMAKE_CURRENT_LIST_DIR}/replay_bench.cpp)
target_link_libraries(replay_bench PRIVATE callvane_ami)
# The bench runs the built service, the command users run.
add_dependencies(replay_bench callvane)
target_compile_definitions(replay_bench PRIVATE CALLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                CALLVANE_BINARY="$<TARGET_FILE:callvane>")
