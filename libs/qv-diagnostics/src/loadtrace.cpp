/*
 * Turns one observed call of a traced loading routine into a log line. guest_text treats a
 * register as a possible guest pointer. It limits the read to the region holding the address and
 * to 80 bytes, cuts at the first NUL and repairs the bytes as UTF-8. It falls back to the hex
 * value when the address is 0, all ones or not readable. line joins the routine name, the caller's
 * link address, the three registers with their texts, and the frame.
 */
#include "loadtrace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace qv::loadtrace {
namespace {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_text(const std::vector<uint8_t>& b) {
    std::string out;
    size_t i = 0;
    while (i < b.size()) {
        const uint8_t c = b[i];
        // Sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
        // gives 3, 11110xxx gives 4, and any other byte gives 0, so it is replaced; e.g. 0xC3 >> 5
        // is 6, so 2.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= b.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (b[i + k] & 0xC0) == 0x80;
        if (ok && n > 1) {
            uint32_t cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = cp << 6 | (b[i + k] & 0x3F);
            const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past
            // U+10FFFF, and surrogates.
            ok = cp >= min[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(&b[i]), n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is consumed per failure, so the next byte starts afresh: C3 28 gives
            // U+FFFD and then '('.
            ++i;
        }
    }
    return out;
}

}  // namespace

bool enabled(std::optional<std::string_view> value) { return value && *value == "1"; }

std::string guest_text(const guestview::GuestView& view, uint32_t address) {
    if (address == 0 || address == 0xFFFFFFFFu) return fmt::format("{:#x}", address);
    const auto region = view.region(address);
    if (!region || address < region->start || address >= region->end) return fmt::format("{:#x}", address);
    const uint64_t room = std::min<uint64_t>(80, region->end - address);
    std::vector<uint8_t> bytes(room);
    if (!view.read(address, std::as_writable_bytes(std::span(bytes)))) return fmt::format("{:#x}", address);
    bytes.resize(static_cast<size_t>(std::find(bytes.begin(), bytes.end(), uint8_t{0}) - bytes.begin()));
    return utf8_text(bytes);
}

std::string line(const guestview::GuestView& view, const TracedRoutine& routine, const CallRegisters& regs, uint64_t frame) {
    return fmt::format("load trace {} from {:#x}: eax {:#x} '{}' edx {:#x} '{}' ebx {:#x} [frame {}]", routine.name,
                       view.host_to_link(regs.return_address).value_or(0), regs.eax, guest_text(view, regs.eax), regs.edx,
                       guest_text(view, regs.edx), regs.ebx, frame);
}

}  // namespace qv::loadtrace
