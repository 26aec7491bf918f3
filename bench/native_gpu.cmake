qv_bench(native-gpu-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/native_gpu_bench.cpp DEPS qv-native)
