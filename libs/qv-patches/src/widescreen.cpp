/*
 * Rewrites the game's 84 screen-width constants and its 2048-entry float column table for an
 * extension of x pixels per side. make_points concatenates the per-rule link-address arrays at
 * compile time in a fixed order. check compares every point with its x = 0 value before anything
 * is written. apply_offset writes every point and the table for a given x, and x = 0 writes the
 * game's values back. applied_extension reads the current x out of the upper half of the first
 * rule B constant.
 */
#include "widescreen.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace qv::widescreen {

namespace {

constexpr std::array<uint32_t, 21> kA4 = {
    0x79D92, 0x79E71, 0x7B4D8, 0x7B851, 0x7B89C, 0xCA2B2, 0xCA37D, 0xCDDD2, 0xCDE9D, 0xCE632, 0xCE6FD,
    0xCFC11, 0xCFC9C, 0xD2202, 0xD22CD, 0xD2A62, 0xD2B2D, 0xD326D, 0xD32F8, 0xD5BAC, 0xD5C57};
constexpr std::array<uint32_t, 12> kA2 = {0xCEF40, 0xCF079, 0xCF2D4, 0xCF410, 0xCFDFE, 0xCFE94,
                                          0xD3438, 0xD34D0, 0xD4F92, 0xD509F, 0xD52B2, 0xD53C2};
constexpr std::array<uint32_t, 2> kB4 = {0x7AB1A, 0x7AC1E};
constexpr std::array<uint32_t, 42> kC4 = {
    0xCA5DB, 0xCA62A, 0xCA821, 0xCA840, 0xCE0FB, 0xCE14A, 0xCE33F, 0xCE35E, 0xCE95B, 0xCE9AA, 0xCEB9F,
    0xCEBBE, 0xCFFFE, 0xD004D, 0xD0085, 0xD027D, 0xD029E, 0xD03D2, 0xD03F2, 0xD252B, 0xD257A, 0xD276F,
    0xD278E, 0xD2D8B, 0xD2DDA, 0xD2FCF, 0xD2FEE, 0xD363A, 0xD3689, 0xD36C1, 0xD386D, 0xD388E, 0xD3950,
    0xD3972, 0xD55F7, 0xD5642, 0xD58FB, 0xD591A, 0xD5E9B, 0xD5EEA, 0xD60DF, 0xD60FE};
constexpr std::array<uint32_t, 4> kD4 = {0xD003D, 0xD0075, 0xD3679, 0xD36B1};
constexpr std::array<uint32_t, 1> kE4 = {0xDF25B};
constexpr std::array<uint32_t, 2> kF4 = {0xCB973, 0xCBAC0};

constexpr std::array<WidescreenPatch, 84> make_points() {
    std::array<WidescreenPatch, 84> out{};
    size_t n = 0;
    // n runs across all seven arrays, so a point's index is its place in this concatenation: kA4's
    // 21 points come first, making index 21 the first of kA2.
    auto add = [&](Rule rule, uint32_t width, const auto& links) {
        for (uint32_t link : links) out[n++] = {rule, link, width};
    };
    add(Rule::A, 4, kA4);
    add(Rule::A, 2, kA2);
    add(Rule::B, 4, kB4);
    add(Rule::C, 4, kC4);
    add(Rule::D, 4, kD4);
    add(Rule::E, 4, kE4);
    add(Rule::F, 4, kF4);
    return out;
}
constexpr std::array<WidescreenPatch, 84> kPoints = make_points();

std::optional<uint32_t> read_point(const linkmem::LinkMemory& image, const WidescreenPatch& p) {
    // A 2-byte point is read as u16 and widened; nullopt means the image could not supply the
    // bytes at that link address.
    if (p.width == 2) {
        auto v = image.u16(p.link);
        return v ? std::optional<uint32_t>(*v) : std::nullopt;
    }
    return image.u32(p.link);
}

}  // namespace

int32_t rule_value(Rule rule, int32_t x) {
    // Worked for x = 100: base is 419 (0x1A3), so A gives 419, B 0x1A30000, C 0x3460000, D 838, E
    // 839 and F 3356.
    const uint32_t base = static_cast<uint32_t>(x + 319);
    switch (rule) {
        case Rule::A: return x + 319;
        case Rule::B: return static_cast<int32_t>(base << 16);
        case Rule::C: return static_cast<int32_t>(base << 17);
        case Rule::D: return 2 * x + 638;
        case Rule::E: return 2 * x + 639;
        case Rule::F: return 8 * x + 2556;
    }
    return 0;
}

std::span<const WidescreenPatch> patch_points() { return kPoints; }

std::optional<std::string> check(const linkmem::LinkMemory& image) {
    for (const auto& p : kPoints) {
        // Width-2 points expect only the low half, matching what read_point returns; the first
        // unreadable or differing point ends the scan with its message.
        uint32_t expected = static_cast<uint32_t>(rule_value(p.rule, 0));
        if (p.width == 2) expected &= 0xFFFF;
        auto found = read_point(image, p);
        if (!found) return fmt::format("widescreen: no constant at {:#x}; staying at 4:3", p.link);
        if (*found != expected)
            return fmt::format("widescreen: unexpected constant {:#x} at {:#x}; staying at 4:3", *found, p.link);
    }
    return std::nullopt;
}

std::vector<float> column_table(int32_t x) {
    std::vector<float> table(kColumnCount);
    for (uint32_t i = 0; i < kColumnCount; ++i) table[i] = static_cast<float>(static_cast<int32_t>(i) - x);
    // Computed in 64 bits and range-checked, so an x that puts the index outside 0..2047 only
    // skips the special entry; x = 100 sets entry 839 to 739.8, x = 700 entry 2039.
    const int64_t special = 639 + 2 * int64_t{x};
    if (special >= 0 && special < kColumnCount) table[special] = static_cast<float>(double(x) + 639.8);
    return table;
}

void apply_offset(linkmem::LinkMemory& image, int32_t x) {
    for (const auto& p : kPoints) {
        const uint32_t v = static_cast<uint32_t>(rule_value(p.rule, x));
        if (p.width == 2) image.put_u16(p.link, static_cast<uint16_t>(v));
        else image.put_u32(p.link, v);
    }
    const auto table = column_table(x);
    std::vector<uint8_t> bytes(table.size() * 4);
    std::memcpy(bytes.data(), table.data(), bytes.size());
    image.write(kColumnTable, bytes);
}

std::optional<int32_t> applied_extension(const linkmem::LinkMemory& image) {
    // kReadBack is the first rule B point plus 2, the upper 16 bits of (x + 319) << 16, so 419
    // read there means an extension of 100.
    auto v = image.u16(kReadBack);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(*v) - 319;
}

int32_t wanted_extension(float extension) {
    if (std::isnan(extension)) return 0;
    // The limit is compared in double before converting, so huge values never reach the int32_t
    // cast; 0.2 rounds up to 1, 699.1 to 700.
    const double up = std::ceil(static_cast<double>(extension));
    if (up < 1.0) return 0;
    return up >= kMaxExtension ? kMaxExtension : static_cast<int32_t>(up);
}

std::vector<std::pair<uint32_t, uint32_t>> patch_ranges(const linkmem::LinkMemory& image) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& p : kPoints)
        if (auto host = image.host(p.link)) out.emplace_back(*host, p.width);
    return out;
}

}  // namespace qv::widescreen
