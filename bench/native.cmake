qv_bench(native-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/native_bench.cpp DEPS qv-native)
