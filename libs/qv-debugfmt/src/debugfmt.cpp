/*
 * Turns doubles, floats, texts, named field lists and durations into the text forms the log lines
 * print. shortest decides between plain and scientific notation by magnitude and leaves picking
 * the digits to std::to_chars. number wraps it for both float widths. duration picks a unit from
 * seconds down to nanoseconds and trims trailing zeros from the fraction, and duration_seconds
 * clamps a double of seconds into the integer nanoseconds that duration takes.
 */
#include "debugfmt.hpp"

#include <charconv>
#include <cmath>

namespace qv::debugfmt {
namespace {

template <typename F>
std::string shortest(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    const F mag = std::fabs(v);
    // Zero goes through fixed notation too, so -0.0 prints "-0.0" rather than falling to
    // scientific.
    if (mag == F(0) || (mag >= F(1e-4) && mag < F(1e16))) {
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        // to_chars prints whole values like 128.0 as "128", so ".0" is appended.
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-07" -> "1.5e-7", "1e+20" -> "1e20".
    const size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    // to_chars gives "1e+20": the sign is split off, then leading zeros go, so "07" becomes "7"
    // while a lone "0" stays.
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::string number(double v) { return shortest(v); }
std::string number(float v) { return shortest(v); }

std::string form(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string record(std::string_view name, std::span<const std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    if (fields.empty()) return out;
    out += " { ";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fields[i].first;
        out += ": ";
        out += fields[i].second;
    }
    out += " }";
    return out;
}

std::string duration(std::chrono::nanoseconds d) {
    const int64_t raw = d.count();
    const uint64_t ns = raw < 0 ? 0 : static_cast<uint64_t>(raw);
    struct Unit {
        uint64_t size;
        const char* name;
        int digits;
    };
    static constexpr Unit units[] = {{1000000000, "s", 9}, {1000000, "ms", 6}, {1000, "\xC2\xB5s", 3}, {1, "ns", 0}};
    for (const Unit& u : units) {
        // Units go largest first, and the nanosecond unit is never skipped, so zero ends there as
        // "0ns".
        if (ns < u.size && u.size != 1) continue;
        std::string out = std::to_string(ns / u.size);
        uint64_t frac = ns % u.size;
        if (frac != 0) {
            std::string digits = std::to_string(frac);
            // The remainder is left-padded to the unit's digit count before its trailing zeros are
            // cut: 1001 ns in µs gives remainder 1, which becomes "001", so the result is
            // "1.001µs".
            digits.insert(0, static_cast<size_t>(u.digits) - digits.size(), '0');
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            out += '.' + digits;
        }
        return out + u.name;
    }
    return "0ns";
}

std::string duration_seconds(double seconds) {
    // The negated comparison also catches NaN, not only zero and negatives.
    if (!(seconds > 0) || !std::isfinite(seconds)) return "0ns";
    const double ns = std::round(seconds * 1e9);
    // Values at or above 9.2e18 ns, just under INT64_MAX, are clamped so the cast cannot overflow.
    if (ns >= 9.2e18) return duration(std::chrono::nanoseconds(INT64_MAX));
    return duration(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace qv::debugfmt
