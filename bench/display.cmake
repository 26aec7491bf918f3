qv_bench(display-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/display_bench.cpp DEPS qv-render)
