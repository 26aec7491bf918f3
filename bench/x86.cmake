qv_bench(x86-decode-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/x86_decode_bench.cpp DEPS qv-x86)
