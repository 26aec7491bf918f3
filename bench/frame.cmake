qv_bench(frame-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_bench.cpp DEPS qv-frame)
