// Key scripts from arbitrary text: parsing never fails badly, the events come sorted by time,
// and every event has a tick.
#include <cstdlib>
#include <string_view>

#include "driver.hpp"
#include "input.hpp"
#include "keyscript.hpp"

namespace {

// Aborting makes the fuzzer record the input as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// The seeds cover taps, holds, case, the SC forms, bad items and non-finite times.
const qv::fuzz::Seeds seeds([](std::vector<std::vector<uint8_t>>& out) {
    for (std::string_view s : {"1:A", "1:A+,2:A-", "0.5:up", "2:B,1:C", " ,1:A,", "1:SC57", "1:sc+f",
                               "1:F7", "1:A:B", "x:A", "1 :A", "1: A", "-1:A", "inf:A+,nan:B-,-0:C",
                               "1e400:A", "3:pgdn-,4:PGUP+,5:rshift,6:Return,7:.,8:comma"})
        out.emplace_back(s.begin(), s.end());
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)keyscript::key_code(text);
    auto events = keyscript::parse(text);
    if (!events) {
        const std::string& e = events.error();
        // Any error must carry one of parse_item's three message prefixes.
        check(e.starts_with("bad key event '") || e.starts_with("bad time in '") ||
              e.starts_with("unknown key '"));
        return 0;
    }
    for (size_t i = 0; i < events->size(); ++i) {
        const auto& e = (*events)[i];
        // Adjacent events must not decrease under the same total order parse sorts by. tick_of
        // runs on every time, NaN and infinities included.
        if (i > 0) check(!input::total_order_less(e.time, (*events)[i - 1].time));
        (void)keyscript::tick_of(e.time);
    }
    return 0;
}
