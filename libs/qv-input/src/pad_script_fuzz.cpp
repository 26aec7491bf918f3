// Pad scripts from arbitrary text: parsing never fails badly, the events come sorted, and the
// state at any time is computed without trouble.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver.hpp"
#include "pad_script.hpp"

namespace {

// Aborting turns any broken property into a crash that the fuzzer reports.
void check(bool ok) {
    if (!ok) std::abort();
}

// The seeds cover valid scripts, odd whitespace and empty items, each error kind, and numbers out
// of range.
const qv::fuzz::Seeds seeds([](std::vector<std::vector<uint8_t>>& out) {
    for (std::string_view s : {"0:A", "1:A+,1:A-", "2:LX=-1.5", "0:RT=0.5", "3:LX=0.5,1:LX=-0.5",
                               " 1:a+ ,, 2:lt=1e-3 ,3:start-", "1:A=1", "1:LX=fast", "x:A", "A",
                               "-0:B+,0:A+,1e2:ry=-.5,4.5e+1:rs", "1:LX=1e39", "1e400:A"})
        out.emplace_back(s.begin(), s.end());
});

}  // namespace

// For each input it checks that a failure message starts with one of parse_item's five prefixes,
// that times never decrease, and that every button mask has a name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::input;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto events = parse_pad_script(text);
    if (!events) {
        const std::string& e = events.error();
        check(e.starts_with("bad pad event '") || e.starts_with("bad time in '") ||
              e.starts_with("bad value in '") || e.starts_with("unknown axis '") ||
              e.starts_with("unknown button '"));
        return 0;
    }
    for (size_t i = 1; i < events->size(); ++i)
        check(!total_order_less((*events)[i].time, (*events)[i - 1].time));
    for (const auto& e : *events) {
        if (const auto* b = std::get_if<PadButtonChange>(&e.event)) check(!button_name(b->mask).empty());
        (void)pad_script_state_at(*events, e.time);
    }
    // The first eight input bytes, when present, become a query time, so arbitrary doubles
    // including NaN and infinities reach pad_script_state_at.
    double t = 0.0;
    if (size >= sizeof t) std::memcpy(&t, data, sizeof t);
    (void)pad_script_state_at(*events, t);
    (void)pad_script_state_at(*events, -1e300);
    (void)pad_script_state_at(*events, 1e300);
    return 0;
}
