// Debug forms of values, as the log lines print them: numbers in their shortest round-trip form
// ("1.0", "0.1", "1e20", "inf", "NaN"), optional values ("Some(3)", "None"), lists
// ("[1.0, 2.5]"), records ("Name { a: 1, b: [2.0] }") and durations ("12.5ms", "1.5s", "0ns").
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qv::debugfmt {

// Shortest decimal that reads back as the same value. Plain notation with at least one
// fractional digit for 1e-4 <= |v| < 1e16 and for zero ("-0.0" keeps its sign); otherwise
// scientific with an exponent without sign or padding for positive powers ("1e20", "1.5e-7").
std::string number(double v);
std::string number(float v);

// A value's debug form: numbers as above, integers and bools plainly, texts quoted.
inline std::string form(double v) { return number(v); }
inline std::string form(float v) { return number(v); }
inline std::string form(bool v) { return v ? "true" : "false"; }
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::string form(T v) {
    return std::to_string(v);
}
std::string form(std::string_view text);

template <typename T>
std::string form(const std::optional<T>& v);
template <typename T>
std::string form(std::span<const T> list);
template <typename T, size_t N>
std::string form(const std::array<T, N>& list) {
    return form(std::span<const T>(list));
}

// "Some(x)" or "None".
template <typename T>
std::string form(const std::optional<T>& v) {
    if (!v) return "None";
    return "Some(" + form(*v) + ")";
}

// "[a, b, c]".
template <typename T>
std::string form(std::span<const T> list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += form(list[i]);
    }
    out += ']';
    return out;
}

// "Name { a: x, b: y }" from field names and their already formatted values.
std::string record(std::string_view name, std::span<const std::pair<std::string_view, std::string>> fields);

// A duration with the largest unit that keeps it at 1 or more (s, ms, µs, ns) and the
// fractional digits it needs, at most nine: "12.5ms", "1.5s", "100ns", "0ns".
std::string duration(std::chrono::nanoseconds d);
// The same for a time in seconds (negative and non-finite values print as "0ns").
std::string duration_seconds(double seconds);

}  // namespace qv::debugfmt
