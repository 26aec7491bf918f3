// The test pack's bytecode for the Windows tests: made offline by scripts/shader-bytecode from
// shaders/test_pack.hlsl, as the program's own shaders are, instead of compiled there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "test_pack_bytecode.hpp"

namespace qv::crtpack {

// A Compiler (crtpack.hpp) that hands out the offline bytecode of the entry point.
inline std::vector<std::uint8_t> offline_code(std::string_view, std::string_view entry, std::string_view target) {
    auto code = bytecode::test_pack(entry, target);
    EXPECT_TRUE(code) << code.error();
    return code ? *code : std::vector<std::uint8_t>{};
}

}  // namespace qv::crtpack
