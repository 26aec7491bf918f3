// Binding lists and strength words from arbitrary text: parsing never fails badly, what parses
// writes back to the same list, and the mapping of any pad stays in the joystick's range.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver.hpp"
#include "input.hpp"
#include "rumble.hpp"

namespace {

// Calls std::abort on a failed condition so the fuzzer records a crash. Unlike assert, this stays
// active when NDEBUG is set.
void check(bool ok) {
    if (!ok) std::abort();
}

// The starting inputs are valid lists, a list with an unknown item, blanks only, Unicode blanks
// around an item, and the two strength words. The lambda appends each string's bytes to `out`.
const qv::fuzz::Seeds seeds([](std::vector<std::vector<uint8_t>>& out) {
    for (std::string_view s : {"LX", "A, b ,LX-", "Y,RS", "lx+,ly-,rx,ry,lt,rt", "LX,Q", ",, ,",
                               "start,back,up,down,left,right,lb,rb,ls,rs,x", "\xC2\xA0RT\xE3\x80\x80",
                               " medium ", "HIGH"})
        out.emplace_back(s.begin(), s.end());
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::input;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)rumble::parse_strength(text);
    (void)parse_binding(text);

    // Round-trip rule: every binding that parses has non-empty text, and those texts joined by
    // bare commas parse back to an equal list. A failed parse may only report an unknown item.
    auto list = parse_bindings(text);
    if (list) {
        std::string joined;
        for (const auto& b : *list) {
            std::string t = binding_text(b);
            check(!t.empty());
            if (!joined.empty()) joined += ',';
            joined += t;
        }
        auto again = parse_bindings(joined);
        check(again.has_value() && *again == *list);
    } else {
        check(list.error().starts_with("unknown controller input '"));
    }

    // A pad and a mapping made of the input's first bytes.
    PadState pad;
    // Zero-filled first, so an input shorter than 12 bytes leaves the remaining fields at zero.
    uint8_t raw[12] = {};
    std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    // Each pair of bytes is read low byte first, so raw[0]=0x01 and raw[1]=0x80 give buttons
    // 0x8001.
    pad.buttons = static_cast<uint16_t>(raw[0] | raw[1] << 8);
    pad.lx = static_cast<int16_t>(raw[2] | raw[3] << 8);
    pad.ly = static_cast<int16_t>(raw[4] | raw[5] << 8);
    pad.rx = static_cast<int16_t>(raw[6] | raw[7] << 8);
    pad.ry = static_cast<int16_t>(raw[8] | raw[9] << 8);
    pad.lt = raw[10];
    pad.rt = raw[11];
    PadMapping m;
    // An empty list or a failed parse leaves the default bindings in place.
    if (list && !list->empty()) m.steer = m.accelerate = m.brake = m.gear_up = *list;
    // The modulo keeps every setting in a bounded range: dead zones 0 to 0.90, sensitivity 0.10 to
    // 4.00, curves 0.2 to 5.0.
    m.steer_dead_zone = static_cast<float>(raw[3] % 91) / 100.0f;
    m.trigger_dead_zone = static_cast<float>(raw[5] % 91) / 100.0f;
    m.steer_sensitivity = static_cast<float>(10 + raw[7] % 391) / 100.0f;
    m.steer_curve = 0.2f + static_cast<float>(raw[9] % 49) / 10.0f;
    m.pedal_curve = 0.2f + static_cast<float>(raw[11] % 49) / 10.0f;
    m.compensate_game_dead_zone = (raw[0] & 1) != 0;
    KeyFlags flags{};
    // Each key flag is the low bit of one of the first 128 input bytes.
    for (size_t i = 0; i < size && i < 128; ++i) flags[i] = data[i] & 1;
    DrivingKeys keys{raw[1], raw[2], raw[3], raw[4], raw[5], raw[6]};

    float v = eval_bindings(m.steer, pad, m.steer_dead_zone, m.trigger_dead_zone);
    check(v >= -1.0f && v <= 1.0f);
    // Runs once without and once with driving keys. In both runs steering must stay within ±1023,
    // the two pedals within 0..1023, axis 2 must be 0, and buttons may use only bits 0 and 1.
    for (int with_keys = 0; with_keys < 2; ++with_keys) {
        JoystickReport r = map_to_joystick(m, pad, with_keys ? std::optional(keys) : std::nullopt, flags);
        check(r.axes[0] >= -1023 && r.axes[0] <= 1023);
        check(r.axes[1] >= 0 && r.axes[1] <= 1023);
        check(r.axes[2] == 0);
        check(r.axes[3] >= 0 && r.axes[3] <= 1023);
        check(r.buttons <= 3);
    }
    return 0;
}
