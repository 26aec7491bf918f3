qv_bench(scene-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scene_bench.cpp DEPS qv-scene)
