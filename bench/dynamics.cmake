qv_bench(dynamics-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dynamics_bench.cpp DEPS qv-dynamics)
