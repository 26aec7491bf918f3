// The CRT pack writer: makes crt-shaders.pak files from a model of their presets and shaders, in
// the layout the program's pack reader reads, and the test pack of our own shaders that the
// program's tests, fuzz seeds and benchmarks use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::crtpack {

using Options = std::vector<std::pair<std::string, std::string>>;

struct Param {
    std::string name;
    std::int8_t buffer = 0;  // -1 push block, 0 uniform block
    std::uint16_t offset = 0;
    std::uint16_t size = 4;
    float minimum = 0, maximum = 0, default_value = 0, step = 0;
    std::string description;
};

// One shader record; presets name it by its index in Pack::shaders.
struct Shader {
    std::string name;
    std::string format;
    std::vector<std::uint8_t> vertex_code;
    std::vector<std::uint8_t> pixel_code;
    std::vector<Param> params;
    std::vector<std::pair<std::string, std::uint8_t>> bindings;
};

struct Pass {
    std::uint32_t shader = 0;
    Options options;
};

struct Texture {
    std::string name;
    std::vector<std::uint8_t> data;
    Options options;
};

struct Preset {
    std::vector<Pass> passes;
    std::vector<Texture> textures;
    std::vector<std::pair<std::string, float>> values;
};

struct Entry {
    std::string name;
    std::uint16_t category = 0;
    Preset preset;
};

struct Pack {
    std::uint32_t version = 1;
    std::string source;
    std::vector<std::string> categories;
    std::vector<Shader> shaders;
    std::vector<Entry> entries;
    std::vector<std::uint32_t> favorites;
    std::uint32_t default_entry = 0xFFFFFFFFu;  // none
};

// Where write() put things, for tests that damage a file.
struct Layout {
    std::uint32_t index_offset = 0;
    std::uint32_t index_size = 0;
    std::vector<std::uint32_t> entry_offsets;   // preset records
    std::vector<std::uint32_t> shader_offsets;  // shader records
};

struct Written {
    std::vector<std::uint8_t> bytes;
    Layout layout;
};

// The file: header, code and texture bytes, shader records, preset records, then the index.
Written write(const Pack& pack);

// Compiles one entry point of an HLSL text for a target ("vs_5_0", "ps_5_0"); empty bytes when
// it cannot.
using Compiler = std::function<std::vector<std::uint8_t>(std::string_view source, std::string_view entry,
                                                         std::string_view target)>;

#ifdef _WIN32
// D3DCompile (optimisation level 3); empty bytes, and the compiler's message on stderr, when it
// refuses the entry point.
std::vector<std::uint8_t> d3d_compile(std::string_view source, std::string_view entry, std::string_view target);
#endif

// The HLSL of the test pack's shaders.
std::string_view test_shaders_source();

// The test pack. Entries, in this order (categories "test", "test/more", "other"):
//   0 test/scanline     one pass: every odd output row times ScanlineDark (0.5); the default
//   1 test/two-pass     pass 0 "glow" (alias Half, scale 0.5, float framebuffer), pass 1 "mask"
//                       (mipmap input, frame_count_mod 32) reading Half, the lookup texture Mask,
//                       PassFeedback1 and OriginalHistory2; preset values Glow 0.25, Unknown 3
//   2 test/viewport     the two passes with pass 0 at viewport scale 0.5 and a wrapping Mask
//   3 test/more/empty   no passes
//   4 other/bad-texture the scanline pass with a texture that is not an image
//   5 (category 99)/lost  the scanline pass
// Community favourites [1, 999]. Without a compiler (or where it gives nothing) the code is
// placeholder bytes that name the entry point.
Pack test_pack(const Compiler& compile = nullptr);

// A small RGBA PNG (the lookup mask: 4 x 2, columns red, green, blue, white; row 1 halved).
std::vector<std::uint8_t> mask_png();

}  // namespace qv::crtpack
