/*
 * Builds and drives the CRT page of the settings overlay. build_page turns the shader pack and the
 * live settings into menu rows. apply_action maps a changed row, by its id, back into the
 * settings, and for library, shader, search, random, favourite and reset rows it rebuilds the page
 * through refresh_page. The library, profile slot, search text, random state, and the entry list
 * and parameter rows last shown are kept in one global behind g_state_mutex. build_page records
 * the shown list and parameters there, and the shader, random and parameter handlers read them
 * back, so a page must be built before those rows are applied. Profile saves and loads are only
 * queued by apply_action; do_profile_jobs runs the file work later and finish_profile_job applies
 * each result and refreshes the page.
 */
#include "crt_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "disc.hpp"
#include "pixel_font.hpp"

namespace qv::crt_menu {

namespace fs = std::filesystem;
using overlay::Action;
using overlay::Choice;
using overlay::MenuOption;
using overlay::MenuPage;
using overlay::Real;
using overlay::RowKind;
using overlay::Text;

namespace {

// Guards g_state; all access goes through with_state, page_state or reset_page_state.
std::mutex g_state_mutex;  // the page state's lock
PageState g_state;
// Guards g_data_dir, which only profile_summary reads; while it is unset, every profile reads as
// empty.
std::mutex g_dir_mutex;  // the data-folder lock
std::optional<fs::path> g_data_dir;

// Under the page state's lock, initialising a fresh state.
template <typename F>
auto with_state(F&& f) {
    std::lock_guard lock(g_state_mutex);
    // Fills the optional search so that callers such as build_page can dereference *p.search
    // without a check, even right after reset_page_state.
    if (!g_state.search) g_state.search = std::string();
    // f runs while the lock is held, so it must not call with_state, page_state or
    // reset_page_state itself, because std::mutex is not recursive.
    return f(g_state);
}

// Counts decoded code points rather than bytes, so widths match the characters the pixel font
// draws; a two-byte UTF-8 letter counts as one.
std::size_t chars(std::string_view s) { return pixel_font::decode_utf8(s).size(); }

// Lowercases only A to Z and leaves every other byte as it is, so search ignores case only for
// ASCII letters.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Fits a choice's text into the value column left beside this label, after passing it through
// font_safe_text.
std::string cut_choice(std::string_view text, std::string_view label) {
    return overlay::ellipsize(overlay::font_safe_text(text), std::size_t(overlay::value_width(label, 0)));
}

// index picks the choice shown first and is not checked against the list here; every choice text
// is cut to the column width first.
MenuOption choice_row(std::string id, std::string label, std::vector<std::string> choices, std::uint32_t index,
                      std::string help) {
    for (auto& c : choices) c = cut_choice(c, label);
    MenuOption o;
    o.id = std::move(id);
    o.label = std::move(label);
    o.help = std::move(help);
    o.value = Choice{std::move(choices), index};
    return o;
}

MenuOption action_row(std::string id, std::string label, std::string help) {
    MenuOption o;
    o.id = std::move(id);
    o.label = std::move(label);
    o.help = std::move(help);
    o.value = Action{"ENTER"};
    return o;
}

// Heading rows carry no id; refresh_page tells Group rows apart by this label to keep them open
// across a rebuild.
MenuOption heading(RowKind kind, std::string title, std::string help = {}) {
    MenuOption o;
    o.kind = kind;
    o.label = std::move(title);
    o.help = std::move(help);
    return o;
}

// Level 1 places the row one step in, as used for the rows under the keys, snapshot and profiles
// group.
MenuOption indented(MenuOption o) {
    o.level = 1;
    return o;
}

// Looks up the override list stored under the exact shader name in the settings, so an empty name
// looks up the empty key; returns null when there is none.
const config::ParamList* overrides(const settings::Settings& s) {
    auto it = s.crt.params.find(s.crt.shader);
    return it == s.crt.params.end() ? nullptr : &it->second;
}

MenuOption param_row(const pack::ParamRow& p, const settings::Settings& s) {
    using overlay::format_number;
    // The label width comes from the widest number this row can show; -larger covers a minus sign
    // on the larger magnitude. For example, if the widest is 5 characters, w = 56 - (7 + 5) = 44,
    // and w is floored at 0.
    const float larger = std::max(std::fabs(p.minimum), std::fabs(p.maximum));
    std::size_t widest = 0;
    for (float v : {p.minimum, p.maximum, p.value, -larger}) widest = std::max(widest, chars(format_number(v, p.step)));
    const std::size_t w = 7 + widest > 56 ? 0 : 56 - (7 + widest);
    std::string desc = disc::trim_white_space(p.description);
    // Uses the trimmed description as the label, or the parameter name when the description is
    // blank.
    std::string full = overlay::font_safe_text(desc.empty() ? p.name : desc);

    // Starts from the preset default and takes the first override with this name for the current
    // shader. It then clamps to [lo, hi], computed with fmin and fmax so that a reversed range
    // still clamps; for example, an override of 1.5 on a 0 to 1 range shows as 1.
    float value = p.value;
    if (const auto* list = overrides(s))
        for (const auto& o : *list)
            if (o.name == p.name) {
                value = o.value;
                break;
            }
    const float lo = std::fmin(p.minimum, p.maximum), hi = std::fmax(p.minimum, p.maximum);
    if (value < lo) value = lo;
    if (value > hi) value = hi;

    MenuOption o;
    o.id = fmt::format("crt_param:{}", p.name);
    o.label = overlay::ellipsize(full, w);
    // Real keeps the preset default p.value next to the live value and the range, so the row can
    // return to the default.
    o.value = Real{value, p.minimum, p.maximum, p.step, p.value};
    // A step of 0 or less is shown as 1/10. When the label had to be cut (full is wider than w),
    // the help carries the full text in place of the Enter hint.
    std::string help = fmt::format("{}: {} to {}, step {}, default {}. {}", p.name, format_number(p.minimum, p.step),
                                   format_number(p.maximum, p.step),
                                   p.step > 0 ? format_number(p.step, p.step) : std::string("1/10"),
                                   format_number(p.value, p.step), chars(full) > w ? full : "Enter / A: default.");
    o.help = overlay::ellipsize(overlay::font_safe_text(help), 112);
    return o;
}

// Returns the selected index of a Choice row, or 0 when the row is missing or holds no Choice, so
// such a row reads as its first choice.
std::uint32_t row_index(overlay::SettingsMenu& menu, std::string_view id) {
    const MenuOption* o = overlay::find_option(menu, id);
    if (!o) return 0;
    const auto* c = std::get_if<Choice>(&o->value);
    return c ? c->index : 0;
}

// Reads the default from the parameters recorded by the last build_page, not from the preset
// again; returns nullopt for a name that page did not list.
std::optional<float> param_default(std::string_view name) {
    return with_state([&](PageState& st) -> std::optional<float> {
        for (const auto& p : st.params)
            if (p.name == name) return p.value;
        return std::nullopt;
    });
}

// The selection is stored as the entry's name; current_entry turns it back into an index.
void set_shader(const pack::CrtPack& pack, settings::Settings& s, std::uint32_t entry) {
    s.crt.shader = pack::entry_name(pack, entry);
}

// Candidates are the entries last shown. With two or more, the current shader is removed so the
// pick always changes; for example, shown {4, 9} with 4 current gives 9. With fewer than two, the
// whole pack is used.
void random_pick(const pack::CrtPack& pack, settings::Settings& s) {
    std::vector<std::uint32_t> candidates = with_state([](PageState& st) { return st.shown; });
    auto current = current_entry(pack, s.crt.shader);
    const std::uint64_t r = next_random();
    if (candidates.size() >= 2) {
        // std::erase drops every copy, including the current shader that build_page prepended when
        // the library lacked it.
        if (current) std::erase(candidates, *current);
    } else {
        candidates.clear();
        for (std::uint32_t i = 0; i < pack.entries.size(); ++i) candidates.push_back(i);
    }
    if (!candidates.empty()) set_shader(pack, s, candidates[r % candidates.size()]);
}

// The row already holds its new value, so this only syncs the list: the name is erased first so it
// never appears twice, then put back at the front only when the row reads Yes (1).
void toggle_favorite(const pack::CrtPack& pack, overlay::SettingsMenu& menu, settings::Settings& s) {
    auto current = current_entry(pack, s.crt.shader);
    if (!current) return;
    std::string name = pack::entry_name(pack, *current);
    std::erase(s.crt.favorites, name);
    if (row_index(menu, "crt_favorite") == 1) s.crt.favorites.insert(s.crt.favorites.begin(), name);
}

// Returns without a change if the row is missing or not a Real, if the parameter was not on the
// last built page, or if the value is not finite.
void change_param(const pack::CrtPack& pack, overlay::SettingsMenu& menu, settings::Settings& s, std::string_view p) {
    const MenuOption* row = overlay::find_option(menu, fmt::format("crt_param:{}", p));
    const auto* real = row ? std::get_if<Real>(&row->value) : nullptr;
    auto def = param_default(p);
    if (!real || !def || !std::isfinite(real->value)) return;
    // An empty shader name is replaced by the resolved entry name and written back, so the
    // override is stored under a key that overrides() and crt_reset will find.
    std::string key = s.crt.shader;
    if (key.empty())
        if (auto cur = current_entry(pack, s.crt.shader)) key = pack::entry_name(pack, *cur);
    s.crt.shader = key;
    auto& list = s.crt.params[key];
    // Any earlier override for this parameter is dropped. A new one is kept only when the value
    // differs from the default by more than a tolerance scaled by max(|default|, 1). A shader with
    // no overrides left loses its key.
    std::erase_if(list, [&](const config::ParamOverride& o) { return o.name == p; });
    if (std::fabs(real->value - *def) > std::max(std::fabs(*def), 1.0f) * 4.7683716e-7f)
        list.push_back({std::string(p), real->value});
    if (list.empty()) s.crt.params.erase(key);
}

// Queues a profile's file work for after the overlay's lock (do_profile_jobs).
void queue_profile(const Context& ctx, ProfileJob::Kind kind, const settings::Settings& s) {
    ProfileJob job;
    job.kind = kind;
    // The slot, the path and, for a save, the settings text are fixed now, so changing the Profile
    // row afterwards does not change a queued job.
    job.slot = page_state().profile;
    job.path = profile_path(ctx.data_dir, job.slot);
    if (kind == ProfileJob::Kind::Save) job.text = settings::crt_text(s, settings::CrtScope::CurrentShader);
    // The queue is shared with do_profile_jobs, which empties it under this same mutex.
    const std::lock_guard lock(ctx.profiles->mutex);
    ctx.profiles->jobs.push_back(std::move(job));
}

// The CRT setup of a profile's text into the live settings; the lists stay.
void load_profile(const std::string& text, settings::Settings& s) {
    // Overrides of other shaders stay as they are; only the entry for the profile's shader is
    // replaced, or erased when the profile has none for it.
    const settings::CrtSettings p = settings::parse(text).settings.crt;
    auto& c = s.crt;
    c.shader = p.shader;
    c.pixel_size = p.pixel_size;
    c.aspect_ratio = p.aspect_ratio;
    c.custom_aspect_ratio = p.custom_aspect_ratio;
    c.scale = p.scale;
    c.hold_key = p.hold_key;
    c.active = p.active;
    c.flip_horizontal = p.flip_horizontal;
    c.flip_vertical = p.flip_vertical;
    c.vertical = p.vertical;
    auto it = p.params.find(p.shader);
    if (it != p.params.end() && !it->second.empty())
        c.params[p.shader] = it->second;
    else
        c.params.erase(p.shader);
}

}  // namespace

// Returns a copy taken under the lock, so callers work on a snapshot and the live state can change
// after the call.
PageState page_state() {
    std::lock_guard lock(g_state_mutex);
    return g_state;
}

// Back to defaults; the optional search stays unset until the next with_state fills it.
void reset_page_state() {
    std::lock_guard lock(g_state_mutex);
    g_state = PageState{};
}

// Resolution order: the named entry, then the pack's default entry, then entry 0, and nullopt only
// for an empty pack. This way an empty or unknown name still selects a shader.
std::optional<std::uint32_t> current_entry(const pack::CrtPack& pack, std::string_view shader) {
    if (auto e = pack::find_entry(pack, shader)) return e;
    if (pack.default_entry) return pack.default_entry;
    if (!pack.entries.empty()) return 0;
    return std::nullopt;
}

// A group is the category text before the first '/', or the whole text if there is none; the
// groups are sorted and duplicates removed. For example, {"B/x", "A", "B/y"} gives {"A", "B"}.
std::vector<std::string> group_names(const std::vector<std::string>& categories) {
    std::vector<std::string> out;
    for (const auto& c : categories) out.push_back(c.substr(0, c.find('/')));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Library numbers: 0 is all entries, 1 personal favourites, 2 the pack's favourites, 3 recent, 4
// search results, and 5 and above index group_names at library - 5. Stored names the pack does not
// have are skipped.
std::vector<std::uint32_t> library_list(const pack::CrtPack& pack, const settings::Settings& s, std::uint32_t library,
                                        std::string_view search) {
    std::vector<std::uint32_t> out;
    const auto n = std::uint32_t(pack.entries.size());
    auto resolved = [&](const std::vector<std::string>& names) {
        for (const auto& name : names)
            if (auto e = pack::find_entry(pack, name)) out.push_back(*e);
    };
    switch (library) {
    case 0:
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(i);
        break;
    case 1: resolved(s.crt.favorites); break;
    case 2: out = pack.favorites; break;
    case 3: resolved(s.crt.recent); break;
    case 4: {
        // The search text is trimmed and lowercased and then matched as a substring of each
        // lowercased entry name; a blank search gives an empty list, not the whole pack.
        std::string needle = lower(disc::trim_white_space(search));
        if (needle.empty()) break;
        for (std::uint32_t i = 0; i < n; ++i)
            if (lower(pack::entry_name(pack, i)).find(needle) != std::string::npos) out.push_back(i);
        break;
    }
    default: {
        auto groups = group_names(pack.categories);
        // A library number past the last group gives an empty list.
        if (library - 5 >= groups.size()) break;
        const std::string& g = groups[library - 5];
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string cat = pack::entry_category(pack, i);
            // Compares only the group part of the entry's category, so "B/x" and "B/y" both fall
            // in group "B".
            if (cat.substr(0, cat.find('/')) == g) out.push_back(i);
        }
    }
    }
    return out;
}

std::string shader_label(const pack::CrtPack& pack, std::uint32_t entry, std::uint32_t library, std::size_t width) {
    std::string name = pack::entry_name(pack, entry);
    // In group libraries, the text up to the first '/' of the name is dropped, since the group is
    // already shown.
    if (library >= 5)
        if (auto slash = name.find('/'); slash != std::string::npos) name = name.substr(slash + 1);
    auto u = pixel_font::decode_utf8(overlay::font_safe_text(name));
    // A name that is too long keeps its tail behind a leading ellipsis; for example, width 10 and
    // 14 characters give the ellipsis plus the last 9. Width 0 leaves only the ellipsis.
    if (u.size() > width) {
        std::u32string cut = U"\u2026";
        cut += u.substr(u.size() - (width > 0 ? width - 1 : 0));
        u = cut;
    }
    return pixel_font::encode_utf8(u);
}

void set_search(std::string_view text) {
    with_state([&](PageState& st) {
        st.search = std::string(text);
        // Typing switches the library to search results (4), so the Shader row steps through the
        // matches.
        st.library = 4;
    });
}

std::uint64_t next_random() {
    // The state is shared and advanced under the lock. It is seeded on first use from the clock's
    // nanoseconds, with the low bit set so the seed is never zero, and the constant is used when
    // the count is not positive.
    return with_state([](PageState& st) {
        if (st.random == 0) {
            auto since = std::chrono::system_clock::now().time_since_epoch();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
            st.random = ns > 0 ? (std::uint64_t(ns) | 1) : 0x9E3779B9u;
        }
        std::uint64_t x = st.random;
        // An xorshift step; a nonzero state stays nonzero, so the seed check above runs only once.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        st.random = x;
        return x;
    });
}

MenuPage build_page(const settings::Settings& s, const config::CrtShared* shared) {
    MenuPage page{"CRT", {}, 0};
    // Without a pack, the page is only a heading and one disabled row explaining why.
    if (!shared || !shared->pack) {
        // A pack file that is there but did not open is damaged (cut short, not a pack, another
        // version): said with the reason first (the help shows two lines), so that it is not
        // taken for a missing one.
        const bool damaged = shared && !shared->pack_fault.empty();
        page.rows.push_back(heading(RowKind::Section, damaged ? "Shader library damaged" : "Shader library not found"));
        MenuOption o = choice_row("crt_active", "CRT emulation", {"Not available"}, 0,
                                  damaged ? fmt::format("Next to the program: {}. qvtool crt-pack makes it again from "
                                                        "a shader library folder (README).",
                                                        overlay::font_safe_text(shared->pack_fault))
                                          : "crt-shaders.pak is missing next to the program: qvtool crt-pack makes it "
                                            "from a shader library folder (README).");
        o.disabled = true;
        page.rows.push_back(std::move(o));
        return page;
    }
    const pack::CrtPack& pack = *shared->pack;
    const auto current = current_entry(pack, s.crt.shader);
    struct Read {
        std::uint32_t library, profile;
        std::string search;
    };
    // Reads the state once under the lock, so the page is built from consistent values without
    // holding the lock during pack work.
    const Read st = with_state([](PageState& p) { return Read{p.library, p.profile, *p.search}; });
    std::vector<std::uint32_t> shown = library_list(pack, s, st.library, st.search);
    // The current shader is always in the Shader list, prepended when the library lacks it, so the
    // row can show it; for example, empty search results list only the current shader.
    if (current && std::find(shown.begin(), shown.end(), *current) == shown.end()) shown.insert(shown.begin(), *current);
    std::vector<pack::ParamRow> params;
    // Parameters come from the current entry's preset; when there is none, the list is empty.
    if (current)
        if (auto preset = pack::load_preset(pack, *current, false)) params = pack::adjustable_params(*preset);

    const auto width = std::size_t(overlay::value_width("Shader", 0));
    std::vector<std::string> labels;
    std::uint32_t shader_index = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        labels.push_back(shader_label(pack, shown[i], st.library, width));
        if (current && shown[i] == *current) shader_index = std::uint32_t(i);
    }
    const std::string current_name = current ? pack::entry_name(pack, *current) : std::string();

    // Each label carries its library's entry count; the search count uses the current search text.
    std::vector<std::string> libraries{
        fmt::format("CRT shaders ({})", pack.entries.size()),
        fmt::format("Personal favorites ({})", library_list(pack, s, 1, "").size()),
        fmt::format("Community favorites ({})", library_list(pack, s, 2, "").size()),
        fmt::format("Recent ({})", library_list(pack, s, 3, "").size()),
        fmt::format("Search results ({})", library_list(pack, s, 4, st.search).size()),
    };
    const auto groups = group_names(pack.categories);
    // Group libraries are added only when the pack has two or more groups. Entries are counted per
    // group by binary search in the sorted names, and entries with an out-of-range category are
    // skipped.
    if (groups.size() >= 2) {
        std::vector<std::size_t> counts(groups.size());
        for (const auto& e : pack.entries) {
            if (e.category >= pack.categories.size()) continue;
            const std::string& cat = pack.categories[e.category];
            auto g = std::lower_bound(groups.begin(), groups.end(), std::string_view(cat).substr(0, cat.find('/')));
            if (g != groups.end() && *g == std::string_view(cat).substr(0, cat.find('/'))) ++counts[g - groups.begin()];
        }
        for (std::size_t k = 0; k < groups.size(); ++k) libraries.push_back(fmt::format("{} ({})", groups[k], counts[k]));
    }

    auto& rows = page.rows;
    rows.push_back(heading(RowKind::Section, "Shader"));
    rows.push_back(choice_row("crt_active", "CRT emulation", {"Off", "On"}, s.crt.active ? 1 : 0,
                              "Classic CRT shaders on the game's own 480 lines. Off: the picture as without it."));
    rows.push_back(choice_row("crt_library", "Library", libraries, st.library,
                              "Which shaders the Shader option steps through: all CRT shaders, favourites, recent or "
                              "search results."));
    rows.push_back(choice_row("crt_shader", "Shader", labels, shader_index,
                              fmt::format("{}. Left / Right: previous / next in the library.",
                                          overlay::font_safe_text(current_name))));
    MenuOption search;
    search.id = "crt_search";
    search.label = "Search";
    search.help = "Type part of a name: the matches become the library's search results.";
    search.value = Text{st.search};
    rows.push_back(std::move(search));
    // Favorite is matched by the resolved entry name, the same string toggle_favorite stores.
    const bool favorite = std::find(s.crt.favorites.begin(), s.crt.favorites.end(), current_name) != s.crt.favorites.end();
    rows.push_back(choice_row("crt_favorite", "Favorite", {"No", "Yes"}, favorite ? 1 : 0,
                              "Adds the shader to (or removes it from) your personal favourites."));
    rows.push_back(action_row("crt_random", "Random shader", "Picks a shader at random from the library shown."));
    rows.push_back(heading(RowKind::Section, "Picture"));
    std::vector<std::string> texts;
    for (const auto& r : config::kPixelSizes) texts.emplace_back(r.label);
    rows.push_back(choice_row("crt_pixel", "Pixel size", texts, s.crt.pixel_size,
                              "The picture the shader gets: the game draws at it. 480 lines is the game's own; xN: the "
                              "screen divided by N."));
    texts.clear();
    for (const auto& r : config::kAspectRatios) texts.emplace_back(r.label);
    rows.push_back(choice_row("crt_aspect", "Aspect correction", texts, s.crt.aspect_ratio,
                              "Pixels taller (1.2: DOS, NTSC) or wider than square; Stretch fills the window."));
    MenuOption custom;
    custom.id = "crt_custom";
    custom.label = "Custom ratio";
    custom.help = "The height of a pixel relative to its width, for Aspect correction: Custom.";
    custom.value = Real{s.crt.custom_aspect_ratio, 0.25f, 4.0f, 0.01f, 1.0f};
    // Enabled only while Aspect correction is on the custom row; apply_action updates the same
    // flag in place when the aspect changes.
    custom.disabled = s.crt.aspect_ratio != config::kCustomAspectRow;
    custom.level = 1;
    rows.push_back(std::move(custom));
    texts.clear();
    for (const auto& r : config::kScales) texts.emplace_back(r.label);
    rows.push_back(choice_row("crt_scale", "Scale", texts, s.crt.scale,
                              "Free: the largest picture that fits. A percentage: of the game's picture height, "
                              "centred."));
    // The index encodes two bits, 1 for horizontal and 2 for vertical, so Both is 3; apply_action
    // decodes the same bits.
    rows.push_back(choice_row("crt_flip", "Flip", {"None", "Horizontal", "Vertical", "Both"},
                              (s.crt.flip_horizontal ? 1 : 0) + (s.crt.flip_vertical ? 2 : 0),
                              "Mirrors the picture before the shader."));
    rows.push_back(choice_row("crt_orient", "Orientation", {"Horizontal", "Vertical"}, s.crt.vertical ? 1 : 0,
                              "Vertical: the shader works on the picture turned a quarter (scanlines run down)."));
    rows.push_back(heading(RowKind::Group, "Keys, snapshot & profiles",
                           "The hold-to-compare key, snapshots of the shader's picture, saved CRT setups."));
    texts.clear();
    for (const auto& r : config::kHoldKeys) texts.emplace_back(r.label);
    rows.push_back(indented(choice_row("crt_hold", "Hold to compare", texts, s.crt.hold_key,
                                       "While this key is held the game is shown without the shader.")));
    rows.push_back(indented(action_row("crt_snapshot", "Take snapshot",
                                       "Saves the shader's picture as PNG in the data folder's snapshots folder.")));
    // Each build reads the selected profile's file through profile_summary to fill this help text.
    rows.push_back(indented(choice_row("crt_profile", "Profile", {"1", "2", "3", "4", "5", "6", "7", "8"}, st.profile,
                                       profile_summary(st.profile))));
    rows.push_back(indented(action_row("crt_save", "Save profile",
                                       "Stores this CRT setup (shader, picture options, parameters) in the profile "
                                       "above.")));
    rows.push_back(indented(action_row("crt_load", "Load profile", "Brings back the CRT setup stored in the profile above.")));
    // The List heading marks where the parameter rows begin; refresh_page returns focus there
    // through list_start_index.
    rows.push_back(heading(RowKind::List, "Parameters",
                           fmt::format("{} parameters of this shader. Left / Right: pages.", params.size())));
    rows.push_back(action_row("crt_reset", "Reset all to defaults", "Every parameter of this shader back to the preset's value."));
    for (const auto& p : params) rows.push_back(param_row(p, s));

    // Stores the entries and parameters just shown; random_pick, param_default and the crt_shader
    // handler depend on them matching this page.
    with_state([&](PageState& p) {
        p.shown = std::move(shown);
        p.params = std::move(params);
    });
    return page;
}

// Finds the CRT page by its title, remembers which Option row has focus and which groups are open,
// rebuilds the page, then restores both.
void refresh_page(const settings::Settings& s, overlay::SettingsMenu& menu, const config::CrtShared* shared) {
    auto it = std::find_if(menu.pages.begin(), menu.pages.end(), [](const MenuPage& p) { return p.title == "CRT"; });
    if (it == menu.pages.end()) return;
    const auto page_index = std::uint32_t(it - menu.pages.begin());
    std::optional<std::string> id;
    // Focus is remembered only when the menu is on this page and the row is an Option; heading
    // rows are not restored.
    if (menu.page == page_index && menu.row < it->rows.size() && it->rows[menu.row].kind == RowKind::Option)
        id = it->rows[menu.row].id;
    std::vector<std::string> open;
    for (const auto& r : it->rows)
        if (r.kind == RowKind::Group && r.open) open.push_back(r.label);
    MenuPage fresh = build_page(s, shared);
    for (auto& r : fresh.rows)
        if (r.kind == RowKind::Group && std::find(open.begin(), open.end(), r.label) != open.end()) r.open = true;
    it->rows = std::move(fresh.rows);
    if (!id) return;
    for (std::uint32_t i = 0; i < it->rows.size(); ++i)
        if (it->rows[i].kind == RowKind::Option && it->rows[i].id == *id) {
            menu.row = i;
            return;
        }
    // A parameter row missing after the rebuild, for example after a shader change, sends focus to
    // the start of the list. For other missing ids, menu.row is left as it was.
    if (id->starts_with("crt_param:")) menu.row = overlay::list_start_index(*it).value_or(0);
}

std::optional<std::string> apply_action(const Context& ctx, overlay::SettingsMenu& menu, settings::Settings& s,
                                        std::string_view id) {
    // Does nothing without a pack; the shared config is not stored in that case.
    if (!ctx.shared || !ctx.shared->pack) return std::nullopt;
    const pack::CrtPack& pack = *ctx.shared->pack;
    auto& c = s.crt;
    // Read once for Choice rows; for Real, Text and Action rows it is 0 and unused.
    const std::uint32_t index = row_index(menu, id);
    std::optional<std::string> message;
    bool rebuild = false;
    if (id == "crt_active") {
        c.active = index == 1;
    } else if (id == "crt_pixel") {
        // Choice indexes are clamped to fixed upper bounds before being stored.
        c.pixel_size = std::min(index, 19u);
    } else if (id == "crt_aspect") {
        c.aspect_ratio = std::min(index, 8u);
        if (MenuOption* o = overlay::find_option(menu, "crt_custom")) o->disabled = c.aspect_ratio != config::kCustomAspectRow;
    } else if (id == "crt_custom") {
        const MenuOption* o = overlay::find_option(menu, id);
        if (const auto* r = o ? std::get_if<Real>(&o->value) : nullptr; r && std::isfinite(r->value))
            c.custom_aspect_ratio = r->value;
    } else if (id == "crt_scale") {
        c.scale = std::min(index, 16u);
    } else if (id == "crt_flip") {
        c.flip_horizontal = index & 1;
        c.flip_vertical = (index & 2) != 0;
    } else if (id == "crt_orient") {
        c.vertical = index == 1;
    } else if (id == "crt_hold") {
        c.hold_key = std::min(index, 4u);
    } else if (id == "crt_library") {
        // Changing the library leaves the shader as it is; the rebuild lists the new library with
        // the current shader prepended if it is missing.
        with_state([&](PageState& st) { st.library = index; });
        rebuild = true;
    } else if (id == "crt_shader") {
        auto shown = with_state([](PageState& st) { return st.shown; });
        // The index refers to the list from the last build; an index outside it changes nothing.
        if (index < shown.size()) set_shader(pack, s, shown[index]);
        rebuild = true;
    } else if (id == "crt_search") {
        const MenuOption* o = overlay::find_option(menu, id);
        const auto* t = o ? std::get_if<Text>(&o->value) : nullptr;
        set_search(t ? std::string_view(t->text) : std::string_view());
        rebuild = true;
    } else if (id == "crt_random") {
        random_pick(pack, s);
        rebuild = true;
    } else if (id == "crt_favorite") {
        toggle_favorite(pack, menu, s);
        rebuild = true;
    } else if (id == "crt_snapshot") {
        // A snapshot is requested only while emulation is on; the returned message is the
        // overlay's feedback.
        if (c.active) {
            config::request_snapshot(*ctx.shared, ctx.data_dir / "snapshots");
            message = "Snapshot: taking it";
        } else {
            message = "Snapshot: CRT emulation is off";
        }
    } else if (id == "crt_profile") {
        with_state([&](PageState& st) { st.profile = index; });
        // The help is updated in place without a rebuild, since no other row depends on the slot.
        if (MenuOption* o = overlay::find_option(menu, id)) o->help = profile_summary(index);
    } else if (id == "crt_save") {
        // The file work is only queued here; the result arrives through finish and
        // finish_profile_job.
        queue_profile(ctx, ProfileJob::Kind::Save, s);
    } else if (id == "crt_load") {
        queue_profile(ctx, ProfileJob::Kind::Load, s);
    } else if (id == "crt_reset") {
        // Drops every override stored under the shader name, so all parameters fall back to the
        // preset's values on rebuild.
        c.params.erase(c.shader);
        rebuild = true;
    } else if (id.starts_with("crt_param:")) {
        // substr(10) removes the 10-character "crt_param:" prefix.
        change_param(pack, menu, s, id.substr(10));
    }
    // Runs for every id that reaches this point, even one no branch handles, pushing the CRT
    // config to the shared state.
    config::store(*ctx.shared, settings::crt_config(s));
    if (rebuild) refresh_page(s, menu, ctx.shared.get());
    return message;
}

// The queue is swapped out under the lock so that file work runs without holding it. Each job
// gives one ProfileDone, in queue order.
std::vector<ProfileDone> do_profile_jobs(const Context& ctx) {
    std::vector<ProfileJob> jobs;
    {
        const std::lock_guard lock(ctx.profiles->mutex);
        jobs.swap(ctx.profiles->jobs);
    }
    std::vector<ProfileDone> done;
    for (ProfileJob& job : jobs) {
        ProfileDone d;
        if (job.kind == ProfileJob::Kind::Save) {
            std::error_code ec;
            // The profile folder is created first; a failure there or in the save is kept as text
            // in save_error.
            fs::create_directories(job.path.parent_path(), ec);
            if (ec) {
                d.save_error = ec.message();
            } else if (auto w = settings::save(job.path, job.text); !w) {
                d.save_error = w.error();
            }
        } else if (auto text = settings::read_text(job.path)) {
            d.loaded = std::move(*text);
        }
        d.job = std::move(job);
        done.push_back(std::move(d));
    }
    return done;
}

std::string finish_profile_job(const Context& ctx, overlay::SettingsMenu& menu, settings::Settings& s,
                               const ProfileDone& done) {
    // Slots are numbered from 0 internally and shown from 1.
    const std::uint32_t shown = done.job.slot + 1;
    std::string message;
    if (done.job.kind == ProfileJob::Kind::Save) {
        message = done.save_error ? fmt::format("Profile not saved: {}", *done.save_error)
                                  : fmt::format("Saved profile {}", shown);
    } else if (done.loaded) {
        load_profile(*done.loaded, s);
        message = fmt::format("Loaded profile {}", shown);
    } else {
        message = fmt::format("Profile {} is empty", shown);
    }
    if (ctx.shared) config::store(*ctx.shared, settings::crt_config(s));
    // Refreshes after every job, so the profile's help and a loaded shader show at once.
    refresh_page(s, menu, ctx.shared.get());
    return message;
}

std::optional<std::string> MenuActions::apply_action(menu::MenuContext&, overlay::SettingsMenu& menu,
                                                     settings::Settings& live, std::string_view id) {
    // Forwards to the free function with this object's context; the MenuContext is not used here.
    return crt_menu::apply_action(context_, menu, live, id);
}

void MenuActions::overlay_closed(menu::MenuContext& ctx, overlay::SettingsMenu& menu) {
    const std::lock_guard lock(ctx.settings->mutex);
    // Runs under the settings lock; the full settings text is staged for writing only when the
    // recent list changed.
    if (note_recent(ctx.settings->settings, menu, context_.shared.get()) && ctx.writer)
        ctx.writer->stage(settings::to_text(ctx.settings->settings), std::nullopt);
}

void MenuActions::finish(menu::MenuContext& ctx, overlay::SettingsOverlay& overlay) {
    // In the order queued, whichever key's thread comes first.
    const std::lock_guard work(context_.profiles->work);
    // The work lock serialises callers, so jobs finish in the order they were queued.
    const std::vector<ProfileDone> done = do_profile_jobs(context_);
    if (done.empty()) return;
    // Locks the overlay first, then the settings. Only the last job's message is kept for staging.
    const std::lock_guard lock(overlay.mutex);
    const std::lock_guard settings_lock(ctx.settings->mutex);
    std::string message;
    for (const ProfileDone& d : done) message = finish_profile_job(context_, overlay.menu, ctx.settings->settings, d);
    if (ctx.writer) ctx.writer->stage(settings::to_text(ctx.settings->settings), std::move(message));
}

// Only while emulation is on, moves the current shader's name to the front of recent, with no
// duplicates and at most 10 names. Returns false without change when it is already first or
// unresolved.
bool note_recent(settings::Settings& s, overlay::SettingsMenu& menu, const config::CrtShared* shared) {
    if (!s.crt.active || !shared || !shared->pack) return false;
    const pack::CrtPack& pack = *shared->pack;
    auto current = current_entry(pack, s.crt.shader);
    std::string name = current ? pack::entry_name(pack, *current) : std::string();
    auto& recent = s.crt.recent;
    if (!recent.empty() && recent.front() == name) return false;
    if (name.empty()) return false;
    std::erase(recent, name);
    recent.insert(recent.begin(), name);
    if (recent.size() > 10) recent.resize(10);
    refresh_page(s, menu, shared);
    return true;
}

// ---- profiles --------------------------------------------------------------------------------

void set_data_dir(fs::path dir) {
    // Only profile_summary reads this folder.
    std::lock_guard lock(g_dir_mutex);
    g_data_dir = std::move(dir);
}

fs::path profile_path(const fs::path& data_dir, std::uint32_t slot) {
    // Slot 0 maps to profile1.ini in the crt-profiles folder.
    return data_dir / "crt-profiles" / fmt::format("profile{}.ini", slot + 1);
}

std::expected<void, std::string> write_profile(const fs::path& path, const settings::Settings& s) {
    // Writes at once, in the same CurrentShader format as a queued save.
    return settings::save(path, settings::crt_text(s, settings::CrtScope::CurrentShader));
}

// Reads the file on each call under the folder lock. A missing folder or file reads as empty, and
// a blank shader name reads as the library's default.
std::string profile_summary(std::uint32_t slot) {
    std::lock_guard lock(g_dir_mutex);
    const std::string empty = fmt::format("Profile {} is empty.", slot + 1);
    if (!g_data_dir) return empty;
    auto text = settings::read_text(profile_path(*g_data_dir, slot));
    if (!text) return empty;
    std::string shader = settings::parse(*text).settings.crt.shader;
    std::string line = fmt::format("Profile {}: {}.", slot + 1, shader.empty() ? "the library's default" : shader);
    return overlay::ellipsize(overlay::font_safe_text(line), 112);
}

}  // namespace qv::crt_menu
