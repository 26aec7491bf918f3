// The readers of the CRT settings' values on arbitrary text: every accepted value selects a row
// of its table, and what the writer makes of it reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "settings.hpp"

namespace {

void seeds(std::vector<std::vector<uint8_t>>& out) {
    for (std::string_view t : {"0.94", "0.9375", "1.003", "0.003", "1.5", "custom", "360 Lines", "480p", "X2",
                               "75 %", "75%", "150%%", "Scroll Lock", "grave", "both", "crt/a |  | crt/b",
                               "Guest/CRT:scanline:strength", ":gamma", "crt/x:", "2560 X 1440 @ 144hz",
                               "1920x150@60", "+1e3", "nan", "-inf", "1e39"})
        out.emplace_back(t.begin(), t.end());
}
qv::fuzz::Seeds seeds_{seeds};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::settings;
    namespace config = qv::config;
    const std::string_view v(reinterpret_cast<const char*>(data), size);

    Settings s;
    if (auto i = parse_pixel_size(v)) {
        check(*i < config::kPixelSizes.size());
        s.crt.pixel_size = *i;
    }
    if (auto i = parse_aspect_ratio(v)) {
        check(*i < config::kAspectRatios.size());
        s.crt.aspect_ratio = *i;
    }
    if (auto i = parse_scale(v)) {
        check(*i < config::kScales.size());
        s.crt.scale = *i;
    }
    if (auto i = parse_hold_key(v)) {
        check(*i < config::kHoldKeys.size());
        s.crt.hold_key = *i;
    }
    if (auto f = parse_flip(v)) {
        s.crt.flip_horizontal = f->horizontal;
        s.crt.flip_vertical = f->vertical;
    }
    const std::string_view line = v.substr(0, v.find('\n'));
    for (const auto& name : parse_name_list(line)) {
        check(!name.empty() && name.find('|') == std::string::npos);
        s.crt.favorites.push_back(name);
    }
    s.crt.shader = std::string(line);
    if (auto n = parse_number(v)) {
        check(*n == *n && *n - *n == 0);  // finite
        if (*n >= 0.1f && *n <= 10.0f) s.crt.custom_aspect_ratio = *n;
    }
    if (auto k = split_param_key(v)) {
        check(!k->shader.empty() && !k->parameter.empty() && k->parameter.find(':') == std::string_view::npos);
    }
    (void)parse_exclusive_resolution(v);
    (void)hold_key_text(size > 0 ? data[0] : 0);
    if (size >= 4) {
        float f;
        std::memcpy(&f, data, 4);
        const std::string t = float_text(f);
        if (f == f && f - f == 0) {  // finite: the text reads back and writes the same
            auto back = parse_number(t);
            check(back.has_value());
            check(float_text(*back) == t);
        }
    }

    // What the writer makes of the accepted values reads back to the same CRT fields.
    const std::string text = crt_text(s, CrtScope::AllShaders);
    Parsed p = parse(text);
    check(p.warnings.empty());
    check(p.settings.crt == s.crt || crt_text(p.settings, CrtScope::AllShaders) == text);
    return 0;
}
