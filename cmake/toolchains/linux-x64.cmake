# Native x86_64 build of the portable libraries with AddressSanitizer and UBSan.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(san "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${san}")
set(CMAKE_CXX_FLAGS_INIT "${san}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${san}")
