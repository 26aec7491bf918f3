// The text of the shader program voodoo.hlsl, kept in the program and compiled at run time.
#pragma once

#include <string_view>

namespace qv::d3d {

std::string_view voodoo_source();

}  // namespace qv::d3d
