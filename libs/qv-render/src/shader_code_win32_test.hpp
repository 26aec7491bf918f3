// The bytecode the Windows tests draw with: voodoo.hlsl and the CRT stage's built-in passes made
// offline by scripts/shader-bytecode (Wine's run-time compiler refuses them), handed to the
// backend through its options, where the program hands nothing and compiles the same text.
#pragma once

#include "builtin_bytecode.hpp"
#include "display.hpp"
#include "voodoo_bytecode.hpp"

namespace qv::d3d {

inline BackendOptions bytecode_options() {
    BackendOptions o;
    o.voodoo_code = bytecode::voodoo;
    o.crt_code = bytecode::builtin;
    return o;
}

}  // namespace qv::d3d
