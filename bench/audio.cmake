qv_bench(audio-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_bench.cpp DEPS qv-audio)
