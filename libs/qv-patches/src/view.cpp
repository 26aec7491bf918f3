/*
 * Implements the draw-distance patch. apply first checks that all eight shift counts and every
 * object-list operand hold the game's values, and saves the frustum constants. It then writes the
 * far shift count, repoints the operands at the caller's new blocks, and writes frustum constants
 * for the current far value. revert puts back the counts, the operands and the saved constants.
 * The rest derives the percentage from QV_DRAW_DISTANCE or the run's value, scales the far plane,
 * and keeps a relaxed atomic wide-menus flag.
 */
#include "view.hpp"

#include <atomic>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "envtext.hpp"

namespace qv::view {

namespace {

// Trims spaces, tabs, CR and LF at both ends and allows one leading '+', then accepts decimal
// digits only. Empty text, '-', or any other character gives nothing.
std::optional<uint32_t> parse_u32(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit in 64 bits, so the sum never wraps: "4294967296" is rejected.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

const std::vector<ObjectList>& object_lists() {
    static const std::vector<ObjectList> lists = {
        {0x57D90, {0x78D7D, 0x7A53D, 0x7A57D, 0x7A594, 0x7A631, 0x7A668, 0x82144}},
        {0x5AF90, {0x8248E, 0x8214A}},
        {0x5E190, {0x78DEB, 0x78E07, 0x82150, 0x82329}},
    };
    return lists;
}

// For example, 50 becomes 100 and 450 becomes 300.
uint32_t clamp_percent(uint32_t percent) { return std::clamp<uint32_t>(percent, 100, 300); }

// An unparsable environment value falls back to the run's percentage.
uint32_t percent_from(std::optional<std::string_view> env_value, uint32_t run_percent) {
    if (env_value)
        if (auto v = parse_u32(*env_value)) return clamp_percent(*v);
    return clamp_percent(run_percent);
}

std::optional<std::string> percent_line(std::optional<std::string_view> env_value, uint32_t run_percent) {
    if (!env_value) return std::nullopt;
    const uint32_t in_force = percent_from(env_value, run_percent);
    if (const auto v = parse_u32(*env_value)) {
        // A value taken as written, such as "150", gives no line. "500" parses but is held to 300,
        // so the line reports 300 % in force.
        if (*v == in_force) return std::nullopt;
        return envtext::adjusted_line("QV_DRAW_DISTANCE", *env_value, "held to 100..300",
                                      fmt::format("{} % is in force", in_force));
    }
    // For text that is not a number, the percentage in force is the run's value after clamping.
    return envtext::adjusted_line("QV_DRAW_DISTANCE", *env_value, "not a whole percentage",
                                  fmt::format("{} % is in force", in_force));
}

int32_t scale_far(int32_t eax, uint32_t percent) {
    // 64-bit arithmetic avoids overflow, and the division truncates toward zero. For example,
    // -40000 at 300 % gives -120000, while 60000 at 300 % gives 180000, held to 150000.
    const int64_t c = int64_t{eax} * int64_t{percent} / 100;
    return static_cast<int32_t>(std::clamp<int64_t>(c, -kFarLimit, kFarLimit));
}

Frustum frustum(int32_t far_value, int32_t extension) {
    // Only the magnitude of the far value sets the width. q is floored at 57433, so any |F| up to
    // 54096 gives the same width.
    const uint64_t magnitude = static_cast<uint64_t>(std::llabs(int64_t{far_value}));
    const uint64_t q = magnitude * 57433 / 54096;
    const int64_t p = static_cast<int64_t>(std::max<uint64_t>(q, 57433));
    // Traced for F = -40000 and extension 0: q = 42467, so p = 57433 and w = 18378560. That gives
    // left -14358, right 14358 and far -10000, each truncated toward zero.
    const int64_t w = p * (int64_t{extension} + 320);
    return {static_cast<int32_t>(static_cast<uint32_t>(w / -1280)),
            static_cast<int32_t>(static_cast<uint32_t>(w / 1280)), far_value / 4};
}

void write_frustum(linkmem::LinkMemory& image, int32_t far_value, int32_t extension) {
    const Frustum f = frustum(far_value, extension);
    image.put_u32(kFrustumLeft, static_cast<uint32_t>(f.left));
    image.put_u32(kFrustumRight, static_cast<uint32_t>(f.right));
    image.put_u32(kFrustumFar, static_cast<uint32_t>(f.far));
    // The same far value goes to both far locations.
    image.put_u32(kFrustumFar2, static_cast<uint32_t>(f.far));
}

std::optional<std::string> check_shift_counts(const linkmem::LinkMemory& image) {
    // An unreadable byte compares unequal to 14 and is reported like a wrong one.
    for (uint32_t link : kShiftSites)
        if (image.u8(link) != kGameShift)
            return fmt::format("draw distance: unexpected frustum code at {:#x}; left as is", link);
    return std::nullopt;
}

std::expected<void, std::string> check_object_lists(const linkmem::LinkMemory& image) {
    for (const auto& list : object_lists()) {
        // A list whose link has no host address fails on its first operand.
        const auto host = image.host(list.link);
        for (uint32_t operand : list.operands)
            if (!host || image.u32(operand) != *host)
                return std::unexpected(fmt::format("object list reference at {:#x} does not hold {:#x}",
                                                   operand, list.link));
    }
    return {};
}

std::expected<Applied, std::string> apply(linkmem::LinkMemory& image, std::span<const uint32_t> new_lists) {
    // Both checks come before any write, so a mismatch leaves the image untouched.
    if (auto warn = check_shift_counts(image)) return std::unexpected(*warn);
    if (auto r = check_object_lists(image); !r) return std::unexpected(r.error());
    // One new block per list is required; a wrong count returns before writing.
    if (new_lists.size() != object_lists().size()) return std::unexpected("cannot allocate object lists");
    Applied out;
    // The 0x18 bytes covering all four constants are saved before any write, so revert can restore
    // them.
    if (!image.read(kFrustumLeft, out.saved.frustum)) return std::unexpected("frustum constants unreadable");
    for (uint32_t link : kShiftSites) image.put_u8(link, kFarShift);
    for (size_t i = 0; i < new_lists.size(); ++i)
        for (uint32_t operand : object_lists()[i].operands) image.put_u32(operand, new_lists[i]);
    // The far value is read from the constant before write_frustum replaces it; an unreadable
    // constant gives 0.
    out.far_value = static_cast<int32_t>(image.u32(kFrustumFar).value_or(0));
    write_frustum(image, out.far_value, 0);
    return out;
}

void revert(linkmem::LinkMemory& image, const Saved& saved) {
    for (uint32_t link : kShiftSites) image.put_u8(link, kGameShift);
    for (const auto& list : object_lists())
        if (auto host = image.host(list.link))
            for (uint32_t operand : list.operands) image.put_u32(operand, *host);
    // One write restores left, right and both far constants from the saved bytes.
    image.write(kFrustumLeft, saved.frustum);
}

namespace {
std::atomic<bool> g_wide_menus{true};
}  // namespace

void set_wide_menus(bool on) { g_wide_menus.store(on, std::memory_order_relaxed); }
bool wide_menus() { return g_wide_menus.load(std::memory_order_relaxed); }

}  // namespace qv::view
