qv_bench(interp-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/interp_bench.cpp DEPS qv-runtime GUEST)
