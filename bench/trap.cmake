qv_bench(trap-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trap_bench.cpp DEPS qv-runtime GUEST)
