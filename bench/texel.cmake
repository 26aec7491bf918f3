qv_bench(texel-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/texel_bench.cpp DEPS qv-texel)
