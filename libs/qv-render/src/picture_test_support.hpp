// Test support of the display's Windows tests: the channels of a read-back pixel and the
// pictures they write into the build tree.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "display.hpp"
#include "png.hpp"
#include "testing.hpp"

namespace qv::d3d::test {

struct Rgba8 {
    int r = 0, g = 0, b = 0, a = 0;
};

// Glide's comparison by function number (the alpha test and the depth test alike): whether the
// incoming value passes against the stored one or the reference.
inline bool glide_comparison_passes(uint32_t function, double incoming, double stored) {
    switch (function & 7) {
    case 0: return false;
    case 1: return incoming < stored;
    case 2: return incoming == stored;
    case 3: return incoming <= stored;
    case 4: return incoming > stored;
    case 5: return incoming != stored;
    case 6: return incoming >= stored;
    default: return true;
    }
}

// A pixel of a read-back picture: red in the low byte, then green, blue and alpha.
inline Rgba8 unpack(uint32_t p) { return {int(p & 255), int(p >> 8 & 255), int(p >> 16 & 255), int(p >> 24)}; }

// Writes the picture as pictures/<name> beside the test program.
inline void save_png(const std::string& name, const Image& image, png::Alpha alpha = png::Alpha::Opaque) {
    const auto bytes = png::write_png(image.width, image.height, image.pixels, alpha);
    std::ofstream(qv::testing::picture_path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace qv::d3d::test
