qv_bench(hooks-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hooks_bench.cpp DEPS qv-runtime qv-lewriter GUEST)
