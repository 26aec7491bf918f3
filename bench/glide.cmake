qv_bench(glide-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/glide_bench.cpp DEPS qv-runtime GUEST)
