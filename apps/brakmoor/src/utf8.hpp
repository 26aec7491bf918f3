// UTF-8 checks shared by the command line and the settings reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::utf8 {

// Offset of the first byte that is not part of well-formed UTF-8 (no overlong forms, no
// surrogates, at most U+10FFFF), or none when the whole text is well formed.
std::optional<std::size_t> first_error(std::string_view s);

}  // namespace qv::utf8
