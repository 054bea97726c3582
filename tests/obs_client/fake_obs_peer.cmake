# The fake OBS WebSocket server as a program (fake_obs_peer.cpp), for the black-box tests,
# scripts/demo and bench/golive.py. Built in every tree with tests or benchmarks, always at
# <build>/tests/obs_client/fake_obs_peer.
add_executable(fake_obs_peer ${CMAKE_CURRENT_LIST_DIR}/fake_obs_peer.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_obs.cpp)
target_include_directories(fake_obs_peer PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(fake_obs_peer PRIVATE velvane_options velvane_obs_client velvane_os)
set_target_properties(fake_obs_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/obs_client)
