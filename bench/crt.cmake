qv_bench(crt-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crt_bench.cpp DEPS qv-crt qv-crtpack brakmoor-core)
