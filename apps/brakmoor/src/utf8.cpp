/*
 * Walks the text one sequence at a time, decoding each multi-byte sequence to its code point so
 * that overlong forms, surrogates and values past U+10FFFF can be rejected.
 */
#include "utf8.hpp"

namespace qv::utf8 {

std::optional<std::size_t> first_error(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        char32_t cp;
        // Leads C0 and C1 are refused outright, since they could only start overlong two-byte
        // forms.
        if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            cp = b & 0x07;
        } else {
            return i;
        }
        if (s.size() - i - 1 < n) return i;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (c & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += n + 1;
    }
    return std::nullopt;
}

}  // namespace qv::utf8
