qv_bench(disc-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/disc_bench.cpp DEPS qv-disc)
