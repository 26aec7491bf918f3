/*
 * Turns anchored parts into trace text: each part becomes a braced record of its edges and anchor,
 * and a list joins them with commas inside square brackets.
 */
#include "backend/picture.hpp"

#include <fmt/format.h>

namespace qv::lfb {

std::string describe(const LfbPart& part) {
    // Doubled braces print literal braces in fmt.
    return fmt::format("LfbPart {{ x0: {}, x1: {}, y0: {}, y1: {}, anchor: {} }}", part.x0, part.x1,
                       part.y0, part.y1, part.anchor);
}

std::string describe(std::span<const LfbPart> parts) {
    std::string out = "[";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += describe(parts[i]);
    }
    return out + "]";
}

}  // namespace qv::lfb
