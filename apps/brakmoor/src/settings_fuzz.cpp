// Reads arbitrary bytes as a settings file, writes the record back and reads that again: the
// program's own text must read without a warning and settle after one write, and a rewrite of it
// drops no line of the player's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "settings.hpp"

namespace {

void seeds(std::vector<std::vector<uint8_t>>& out) {
    auto add = [&](std::string_view t) { out.emplace_back(t.begin(), t.end()); };
    add(qv::settings::to_text(qv::settings::defaults()));
    add("[Display]\nWidth = 1920.7\nexclusive_resolution = 2560 X 1440 @ 144hz\n[audio]\nmaster_volume = 55.5\n");
    add("[game]\npath = \"D:\\Games;old\" ; comment\ndisc = E:\\\n[controller]\ngear_up = RB,Y\nsteer = LX,lx+\n");
    add("[crt]\naspect_ratio = 0.9375\npixel_size = 360 Lines\nscale = 75%\nhold_key = Scroll Lock\n"
        "favorites = crt/a |  | crt/b\n[crt.params]\nGuest/CRT:scanline:strength = 0.5\ncrt/x:mask = nan\n");
    add("width = 1\n[game\n[]\n=\n\"\n[graphics]\nrender_scale = 49.9\r\nvsync = off ; x\n");
}
qv::fuzz::Seeds seeds_{seeds};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::settings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Parsed first = parse(text);
    const std::string once = to_text(first.settings);
    Parsed second = parse(once);
    check(second.warnings.empty());
    check(to_text(second.settings) == once);
    check(second.settings.game.legacy_locations.empty());
    check(!needs_rewrite(once, once, once, false));
    Settings migrated = first.settings;
    migrate_controller_defaults(migrated);
    // A file the program wrote holds nothing of the player's, whatever record it is rewritten with.
    check(lines_dropped(once, once) == 0);
    check(lines_dropped(once, to_text(migrated)) == 0);
    check(lines_dropped(once, to_text(defaults())) == 0);
    check(lines_dropped(text, once) <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    (void)crt_config(first.settings);
    (void)crt_text(first.settings, CrtScope::CurrentShader);
    return 0;
}
