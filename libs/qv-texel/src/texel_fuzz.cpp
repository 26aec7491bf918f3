// Fuzz target: downloads and level decodes with any start address, LODs, aspect, format,
// even/odd mask and rows. Nothing may be written or read outside texture memory, and a level
// that starts beyond its end (also past 2^32) leaves the start of texture memory alone.
#include <cstdlib>
#include <cstring>

#include "driver.hpp"
#include "texel.hpp"

namespace {

using namespace qv::texel;

// Aborting turns any broken invariant below into a crash the fuzzer records.
void check(bool ok) {
    if (!ok) std::abort();
}

// Fields are read little-endian, and bytes past the end of the input read as 0, yet `at` still
// advances by 4 per field, so after the nine header fields it is 36 even for a shorter input.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i, ++at) v |= uint32_t(at < size ? data[at] : 0) << (8 * i);
        return v;
    }
};

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each seed gives the nine header words in the order they are read below (start, even_odd, lod,
// large, small, aspect, format, first_row, last_row), followed by 64 texel bytes.
void seeds(std::vector<std::vector<uint8_t>>& out) {
    const uint32_t cases[][9] = {
        {0, 3, 0, 0, 8, 3, 10, 0, 0xFFFFFFFF},           {0xFFFF0000, 3, 1, 0, 8, 3, 10, 0, 0xFFFFFFFF},
        {kImageSize - 100, 1, 2, 0, 8, 6, 4, 3, 9},        {0xFFFFFFF0, 2, 15, 12, 15, 7, 15, 200, 100},
        {0x3FFFF8, 3, 8, 8, 8, 0, 14, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b;
        for (uint32_t v : c) put32(b, v);
        for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(i * 37));
        out.push_back(std::move(b));
    }
}

qv::fuzz::Seeds registered(seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The image persists across inputs, so the sentinels are rewritten on every run rather than
    // relied on from a fresh Tmu.
    static Tmu tmu;
    static const Palette palette{};
    static const NccTable ncc{};
    Reader r{data, size};
    const uint32_t start = r.u32(), even_odd = r.u32(), lod = r.u32(), large = r.u32(), small = r.u32();
    const uint32_t aspect = r.u32(), format = r.u32(), first_row = r.u32(), last_row = r.u32();
    // Clamping `at` to `size` makes a short input yield an empty texel span instead of one
    // starting past the data.
    const std::span<const uint8_t> texels(data + std::min(r.at, size), size - std::min(r.at, size));

    // Sentinels at the start of texture memory.
    std::memset(tmu.image.data(), 0xA5, 16);

    const LevelDownload d{start, lod, large, aspect, format, even_odd, first_row, last_row};
    const Range level = download_level(tmu, d, texels);
    check(level.start <= level.end);
    // This is the first byte the level download would write, in 64 bits. For example, start
    // 0xFFFF0000, LOD 1 below LOD 0, square, 16-bit gives 0xFFFF0000 + 131072, which is past 2^32
    // and far beyond kImageSize.
    const uint64_t low = uint64_t(start) + level_offset(large, lod, aspect, format, even_odd) +
                         uint64_t(first_row) * lod_size(lod, aspect).width * bytes_per_texel(format);
    if (low >= kImageSize || level_data_size(d) == 0)
        for (int i = 0; i < 16; ++i) check(tmu.image[i] == 0xA5);

    const TexInfo info{small, large, aspect, format, 0};
    const Range mip = download_mipmap(tmu, start, even_odd, info, texels);
    check(mip.start == start && mip.end >= mip.start);
    // A mipmap download writes from start on, so a start beyond the image must leave byte 0 alone.
    if (start >= kImageSize)
        for (int i = 0; i < 16; ++i) check(tmu.image[i] == 0xA5);

    // Whatever the bytes, the decoded level must have exactly lod_size's dimensions.
    const Mip m = decode_mip(tmu.image, start, info.masked(), even_odd, lod, palette, ncc);
    const Size s = lod_size(lod, info.masked().aspect);
    check(m.width == s.width && m.height == s.height && m.pixels.size() == size_t(s.width) * s.height);
    check(mem_required(small, large, aspect, format, even_odd) % 8 == 0);
    return 0;
}
