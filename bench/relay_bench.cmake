# The in-process relay that bench/relay.py measures against nginx-rtmp's push and FFmpeg's
# tee (build it in the release tree: sanitizers would swamp the figures).
add_executable(relay_bench ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
target_link_libraries(relay_bench PRIVATE velvane_options velvane_main)
