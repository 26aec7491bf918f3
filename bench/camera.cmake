qv_bench(camera-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/camera_bench.cpp DEPS qv-frame)
