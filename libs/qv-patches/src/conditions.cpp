/*
 * Picks and switches the race condition (day, night, fog) of the running game. Pure helpers parse
 * the setting and the QV_CONDITION_SWITCH schedule, list the archives each asset set needs and
 * make the set-up choice; the live part reaches the game through the Game interface. choose_assets
 * runs at race set-up, checks both asset sets on a new race and resets the shared record with
 * new_race set. update, once a frame, fires due schedule items, runs prepare once after that reset
 * to load the other set through the game's routines, then switch_when_needed exchanges models,
 * environment word and backdrop texels when the setting wants a condition of the other set.
 */
#include "conditions.hpp"

#include <algorithm>
#include <atomic>
#include <expected>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace qv::conditions {

namespace {

// Kept within 0 to 3 by set_setting; a lone value, so relaxed order is enough.
std::atomic<uint8_t> g_setting{0};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Unsigned decimal with an optional leading "+", at most `max`.
std::optional<uint64_t> decimal(std::string_view s, uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // A lone "+" or empty text is no number.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Checks before multiplying: v*10+d fits max only if v <= (max-d)/10. With max 255 and v
        // 25: d 5 gives 250/10 = 25, so 255 passes; d 6 gives 249/10 = 24, so 256 is refused.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Only A to Z are lowered; every other byte compares as it is.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The C string at a link address, at most `max` bytes; invalid UTF-8 does not matter for
// building DOS paths, so the bytes are kept as they are.
std::string c_string(const linkmem::LinkMemory& image, uint32_t link, uint32_t max) {
    std::string out;
    for (uint32_t i = 0; i < max; ++i) {
        // Stops at the first NUL, at an unreadable byte, or after max bytes when no NUL comes
        // first.
        auto b = image.u8(link + i);
        if (!b || *b == 0) break;
        out.push_back(static_cast<char>(*b));
    }
    return out;
}

// Link address and length of each region a preparation saves and always puts back, among them the
// environment word, the backdrop offset and the 20 bytes holding the backdrop's level and aspect;
// preparation_regions exposes the same table.
constexpr std::pair<uint32_t, uint32_t> kRegions[] = {
    {0x14739C, 4}, {0x128E24, 104}, {0xAA6A8, 4}, {0x173FD4, 20}, {0x173F80, 4}};

}  // namespace

// Anything above 3 is stored as 3, so 200 means fog.
void set_setting(uint8_t value) { g_setting.store(std::min<uint8_t>(value, 3), std::memory_order_relaxed); }
uint8_t setting() { return g_setting.load(std::memory_order_relaxed); }

std::optional<uint8_t> parse_condition(std::string_view text) {
    auto v = decimal(text, 0xFF);
    // 256 or more is refused rather than wrapped.
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}

std::string_view condition_name(uint32_t condition) {
    static constexpr std::string_view names[] = {"day", "night", "fog"};
    // Values above 2 are named as 2, so no value indexes past the table.
    return names[std::min<uint32_t>(condition, 2)];
}

// Set 0 serves day and fog, set 1 night, matching condition & 1 used elsewhere.
std::string_view set_name(uint32_t set) { return set == 0 ? "day and fog" : "night"; }

std::vector<ConditionSwitch> parse_schedule(std::string_view text) {
    std::vector<ConditionSwitch> out;
    size_t start = 0;
    // The <= lets a trailing separator yield an empty last item, skipped for lacking a comma.
    // "100,2; 50 ,+1/x" gives {100,2} and {50,1}; "x" is skipped.
    while (start <= text.size()) {
        const size_t end = text.find_first_of(";/", start);
        const std::string_view item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const size_t comma = item.find(',');
        if (comma != std::string_view::npos) {
            // The frame may be any 64-bit value, the value at most 255.
            auto frame = decimal(trim(item.substr(0, comma)), UINT64_MAX);
            auto value = decimal(trim(item.substr(comma + 1)), 0xFF);
            if (frame && value) out.push_back({*frame, static_cast<uint8_t>(*value)});
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<ConditionSwitch> take_due(std::vector<ConditionSwitch>& schedule, uint64_t frame) {
    // Counts only the leading due items, so order is kept: with {100,2},{50,1} at frame 60 nothing
    // fires; at frame 100 both fire, in that order.
    size_t n = 0;
    while (n < schedule.size() && schedule[n].frame <= frame) ++n;
    std::vector<ConditionSwitch> due(schedule.begin(), schedule.begin() + static_cast<std::ptrdiff_t>(n));
    schedule.erase(schedule.begin(), schedule.begin() + static_cast<std::ptrdiff_t>(n));
    return due;
}

std::vector<RequiredArchive> required_archives(const linkmem::LinkMemory& image, uint32_t set) {
    const std::string path = c_string(image, kDataPath, kDataPathMax);
    // The game's values are zero-based and file names use one more; a missing value reads as 0 and
    // names 1.
    const uint32_t track = image.u32(kTrackNumber).value_or(0) + 1;
    // At most kMaxCars archives, whatever the count says.
    const uint32_t cars = std::min(image.u32(kCarCount).value_or(0), kMaxCars);
    std::vector<RequiredArchive> out;
    for (uint32_t i = 0; i < cars; ++i) {
        const uint32_t model = image.u32(kCarArchive + kCarStride * i).value_or(0) + 1;
        const uint32_t car_set = image.u32(kCarSet + kCarStride * i).value_or(0) + 1;
        // Model 2 and set 1 give <path>\gfx\cars212.dat, which must hold AUTOn.HIC, .MLB and .3DX
        // for the car's set n.
        RequiredArchive a{fmt::format("{}\\gfx\\cars{}{}2.dat", path, model, set), {}};
        for (const char* ext : {"HIC", "MLB", "3DX"}) a.entries.push_back(fmt::format("AUTO{}.{}", car_set, ext));
        out.push_back(std::move(a));
    }
    out.push_back({fmt::format("{}\\gfx\\envp{}{}2.dat", path, track, set), {"ENV.HIC", "ENV.MLB"}});
    // The map archive is per track only; the set is part of its entry name, so both sets read the
    // same archive.
    out.push_back({fmt::format("{}\\gfx\\map{}2.dat", path, track), {fmt::format("MAP{}{}.BCK", track, set)}});
    return out;
}

std::optional<std::string> check_set_files(const std::vector<RequiredArchive>& archives, const EntryNames& names) {
    // Caches each archive's listing, a failed read included, so a path named by several cars is
    // read once.
    std::map<std::string, std::optional<std::vector<std::string>>> read;
    for (const auto& archive : archives) {
        auto it = read.find(archive.path);
        if (it == read.end()) it = read.emplace(archive.path, names(archive.path)).first;
        // An unreadable archive ends the check at once with "no <path>".
        if (!it->second) return fmt::format("no {}", archive.path);
        for (const auto& entry : archive.entries) {
            const auto& have = *it->second;
            // Entry names compare without ASCII case, so "auto1.hic" matches "AUTO1.HIC".
            if (std::none_of(have.begin(), have.end(), [&](const std::string& n) { return equal_ascii_nocase(n, entry); }))
                return fmt::format("no {} in {}", entry, archive.path);
        }
    }
    return std::nullopt;
}

uint32_t horizon_colour(uint32_t r, uint32_t g, uint32_t b) {
    // Keeps the top 5, 6 and 5 bits of r, g and b in one 16-bit word: 255, 255, 255 gives 0xFFFF,
    // stored as 0xFFFFFFFF.
    const uint32_t c = ((r & 0xF8) << 8 | (g & 0xFC) << 3 | b >> 3) & 0xFFFF;
    return c << 16 | c;
}

uint32_t backdrop_bytes(uint32_t lod, uint32_t aspect) {
    static constexpr uint32_t heights[8] = {32, 64, 128, 256, 128, 64, 32, 32};
    // Bit 3 selects level 8: width 256>>8 = 1 and height at least 1, so 2 bytes.
    if (lod & 8) lod = 8;
    // A level of 32 or more (no level the game has) shifts everything out, as 16 to 31 do.
    lod = std::min(lod, 31u);
    // The clamp above keeps the shift below 32, where a shift would be undefined. Level 1, aspect
    // 2: width 128, height 128>>1 = 64, so 128*64*2 = 16384 bytes, two per texel.
    const uint32_t width = 256u >> lod;
    const uint32_t height = std::max<uint32_t>(heights[aspect & 7] >> lod, 1);
    return width * height * 2;
}

std::array<uint32_t, 3> condition_words(uint32_t condition) {
    // Condition 2 and any higher value take the fog words.
    switch (condition) {
        case 0: return {0, 1, 1};
        case 1: return {1, 1, 0};
        default: return {1, 0, 0xBDF7BDF7};
    }
}

SetupChoice choose(uint8_t setting_value, uint32_t own, const std::array<std::optional<std::string>, 2>& errors,
                   bool fresh) {
    SetupChoice out;
    // Setting 0 (the game's choice) or an out-of-range value leaves the race as it is.
    if (setting_value < 1 || setting_value > 3) return out;
    const uint32_t wanted = setting_value - 1u;
    // Setting v means condition v-1; nothing to do when the race already has it.
    if (wanted == own) return out;
    // wanted & 1 picks the set, so fog (2) needs set 0 like day. A missing set keeps the race's
    // own condition, logged only when the errors were just checked.
    if (const auto& error = errors[wanted & 1]) {
        if (fresh)
            out.line = fmt::format("race condition: no {} on this track ({}); the race keeps its own ({})",
                                   condition_name(wanted), *error, condition_name(own));
        return out;
    }
    out.forced = wanted;
    // Setting 3 with own 1 and set 0 complete gives forced 2 and "race condition: 1 forced to 2
    // (fog)".
    out.line = fmt::format("race condition: {} forced to {} ({})", own, wanted, condition_name(wanted));
    return out;
}

bool SavedValues::save(const linkmem::LinkMemory& image, uint32_t link, uint32_t length) {
    auto bytes = image.bytes(link, length);
    if (!bytes) return false;
    // Regions are kept in the order saved, and restore writes them in that order.
    regions_.emplace_back(link, std::move(*bytes));
    return true;
}

void SavedValues::restore(linkmem::LinkMemory& image) const {
    for (const auto& [link, bytes] : regions_) image.write(link, bytes);
}

std::span<const std::pair<uint32_t, uint32_t>> preparation_regions() { return kRegions; }

// ---- live switching -------------------------------------------------------------------------

std::optional<uint32_t> Game::host_u32(uint32_t host) {
    // Copies four host bytes straight into the value, so it takes the host's byte order.
    uint32_t v;
    if (!read_host(host, std::span(reinterpret_cast<uint8_t*>(&v), 4))) return std::nullopt;
    return v;
}

bool Game::put_host_u32(uint32_t host, uint32_t value) {
    return write_host(host, std::span(reinterpret_cast<const uint8_t*>(&value), 4));
}

namespace {

// Lock order: the schedule's lock and the record's lock are never held together, and neither
// while a game routine runs.
std::mutex g_state_lock;
// The live-switching record shared by choose_assets, update, state_copy and reset; only touched
// under g_state_lock.
RaceConditionState g_state;
std::mutex g_schedule_lock;
std::vector<ConditionSwitch> g_schedule;
// Set once the schedule text was read, so later frames do not parse it again; reset clears it.
bool g_schedule_read = false;

// Log levels passed to Game::log.
constexpr uint8_t kInfo = 2, kWarn = 1;

std::array<std::optional<std::string>, 2> fresh_set_errors(Game& game) {
    std::array<std::optional<std::string>, 2> errors;
    const EntryNames names = [&](const std::string& path) { return game.archive_names(path); };
    // Each set gets nothing when complete, else the message naming its first missing archive or
    // entry.
    for (uint32_t set = 0; set < 2; ++set) errors[set] = check_set_files(required_archives(game.image(), set), names);
    return errors;
}

uint32_t stored_horizon(const linkmem::LinkMemory& image) {
    return horizon_colour(image.u32(kHorizon).value_or(0), image.u32(kHorizon + 4).value_or(0),
                          image.u32(kHorizon + 8).value_or(0));
}

uint32_t set_slots_in_use(const linkmem::LinkMemory& image) {
    uint32_t used = 0;
    // A slot whose first word is nonzero counts as in use.
    for (uint32_t i = 0; i < kSetSlotCount; ++i) used += image.u32(kSetSlots + kSetSlotBytes * i).value_or(0) != 0;
    return used;
}

bool fits(std::span<uint8_t> memory, uint32_t offset, size_t length) {
    // Compares length with the room left after offset, so offset + length cannot overflow.
    return !memory.empty() && offset <= memory.size() && length <= memory.size() - offset;
}

// Writes a NUL-terminated text into host memory.
bool put_text(Game& game, uint32_t host, const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return game.write_host(host, bytes);
}

// The values a preparation changes in the game besides the five it always puts back: the
// object-type entries and set slots the game's loading routines fill, and the backdrop texels
// in texture memory. A preparation that fails part way puts all of them back.
struct Undo {
    SavedValues always;  // put back after the load, and on failure
    SavedValues failure;  // put back only on failure
    std::vector<std::pair<uint32_t, uint32_t>> model_entries;  // (host address, value) before a load
    // Offset and texels of the backdrop before the load, written back after every preparation.
    std::optional<std::pair<uint32_t, std::vector<uint8_t>>> backdrop;

    void put_back_models(Game& game) const {
        // Newest first, so an entry saved twice ends with its oldest value.
        for (auto it = model_entries.rbegin(); it != model_entries.rend(); ++it) game.put_host_u32(it->first, it->second);
    }

    void put_back_backdrop(Game& game) const {
        if (!backdrop) return;
        auto memory = game.texture_memory();
        // Writes only while texture memory is live and the texels still fit.
        if (fits(memory, backdrop->first, backdrop->second.size()))
            std::memcpy(memory.data() + backdrop->first, backdrop->second.data(), backdrop->second.size());
    }
};

struct Prepared {
    // Texels of set 0 and set 1, indexed by set, as are environment below and each swap's models.
    std::array<std::vector<uint8_t>, 2> backdrop;
    std::vector<CarModelSwap> swaps;
    std::array<uint32_t, 2> environment{};
    uint32_t backdrop_offset = 0;
};

// Loads the other set's assets (steps 3.1 to 3.8). On an error the caller puts everything back.
std::expected<Prepared, std::string> load_other_set(Game& game, Undo& undo, uint32_t loaded, uint32_t other) {
    auto& image = game.image();
    const uint32_t scratch = game.scratch();
    const uint32_t set_name = scratch + kScratchSetName;
    const uint32_t index_cell = scratch + kScratchIndex;
    const std::string path = c_string(image, kDataPath, kDataPathMax);
    const std::string base = c_string(image, kTrackBaseName, 16);
    // Every region must be readable before anything loads; a failure here has changed nothing in
    // the game.
    for (auto [link, length] : kRegions)
        if (!undo.always.save(image, link, length)) return std::unexpected(fmt::format("{:#x} unreadable", link));
    // Saved for failure only: on success what the game's loading routines filled there stays.
    undo.failure.save(image, kObjectTypes, kObjectTypeBytes * kMaxObjectTypes);
    undo.failure.save(image, kSetSlots, kSetSlotBytes * kSetSlotCount);
    // The loaded set's environment word, taken before the other set's environment load, kept for
    // switching back.
    const uint32_t environment_loaded = image.u32(kEnvironmentWord).value_or(0);

    auto current = read_backdrop(game);
    if (!current) return std::unexpected("no backdrop in texture memory");
    undo.backdrop = current;
    const uint32_t models = image.u32(kModelTable).value_or(0);
    const uint32_t cars = std::min(image.u32(kCarCount).value_or(0), kMaxCars);
    // One slot per car plus the environment and backdrop sets: 4 cars with 27 slots used asks 6,
    // and 27 + 6 > 32 is refused.
    const uint32_t needed = cars + 2;
    const uint32_t used = set_slots_in_use(image);
    if (used + needed > kSetSlotCount)
        return std::unexpected(fmt::format("{} of the {} set slots in use, {} more needed", used, kSetSlotCount, needed));
    const uint32_t list = image.host(kObjectTypes).value_or(0);
    // Writes the archive path at the scratch block's start and passes its address in both EAX and
    // EDX.
    auto select = [&](const std::string& archive) {
        put_text(game, scratch, archive);
        game.call(kSelectArchive, scratch, scratch, 0xFFFFFFFF, 0);
    };
    // The set name goes to scratch + 0x200, so the archive path at the start stays intact.
    auto load = [&](const std::string& name, uint32_t kind) {
        put_text(game, set_name, name);
        game.call(kLoadSet, set_name, kind, 0xFFFFFFFF, 0);
    };
    // Follows the pointer at +12 of an object-type entry to the model number it names in host
    // memory.
    auto model_number = [&](uint32_t entry_index) -> std::optional<uint32_t> {
        const auto pointer = image.u32(kObjectTypes + kObjectTypeBytes * entry_index + 12);
        if (!pointer) return std::nullopt;
        return game.host_u32(*pointer);
    };

    Prepared out;
    for (uint32_t i = 0; i < cars; ++i) {
        // An unreadable index becomes UINT32_MAX, which fails the bound below.
        const uint32_t entry_index = image.u32(kCars + kCarRecordBytes * i + kCarObjectType).value_or(UINT32_MAX);
        const auto number = entry_index < kMaxObjectTypes ? model_number(entry_index) : std::nullopt;
        if (!number) return std::unexpected(fmt::format("car {}: no instance", i));
        // The car's entry in the model table, four bytes per model number; its value now is the
        // loaded set's model.
        const uint32_t entry = models + 4 * *number;
        const auto current_model = game.host_u32(entry);
        if (!current_model) return std::unexpected(fmt::format("car {}: no instance", i));
        const uint32_t archive = image.u32(kCarArchive + kCarStride * i).value_or(0) + 1;
        const uint32_t car_set = image.u32(kCarSet + kCarStride * i).value_or(0) + 1;
        select(fmt::format("{}\\gfx\\cars{}{}2.dat", path, archive, other));
        load(fmt::format("auto{}", car_set), kKindCar);
        // Cleared so the index the routine writes is read from a known start.
        game.put_host_u32(index_cell, 0);
        game.call(kCreateObjectType, list, set_name, index_cell, 0);
        const uint32_t created = game.host_u32(index_cell).value_or(UINT32_MAX);
        // The created index must name one of the kMaxObjectTypes entries.
        if (created > kMaxObjectTypes - 1) return std::unexpected(fmt::format("car {}: scene table full", i));
        // The model table's entry the load fills, put back should the preparation fail.
        if (const auto number_before = model_number(created))
            if (const auto value = game.host_u32(models + 4 * *number_before))
                undo.model_entries.emplace_back(models + 4 * *number_before, *value);
        // A nonzero EAX means the model did not load.
        if (game.call(kLoadModel, list, created, 1, 0) != 0)
            return std::unexpected(fmt::format("car {}: model auto{} not loaded", i, car_set));
        const auto new_number = model_number(created);
        const auto new_model = new_number ? game.host_u32(models + 4 * *new_number) : std::nullopt;
        if (!new_model) return std::unexpected(fmt::format("car {}: model auto{} not loaded", i, car_set));
        // Zeroes the object-type entry the load created once its model pointer is in hand.
        image.write(kObjectTypes + kObjectTypeBytes * created, std::array<uint8_t, kObjectTypeBytes>{});
        CarModelSwap swap{entry, {}};
        // The same entry holds either model, so a switch writes model[needed] into it.
        swap.model[loaded] = *current_model;
        swap.model[other] = *new_model;
        out.swaps.push_back(swap);
    }
    const uint32_t track = image.u32(kTrackNumber).value_or(0) + 1;
    select(fmt::format("{}\\gfx\\envp{}{}2.dat", path, track, other));
    load("env", kKindEnvironment);
    out.environment[other] = image.u32(kEnvironmentWord).value_or(0);
    out.environment[loaded] = environment_loaded;
    // The backdrop archive is named after the track's base name and its set after base plus the
    // set digit: base "trk" and set 1 load "trk1" from <path>\gfx\trk2.dat.
    select(fmt::format("{}\\gfx\\{}2.dat", path, base));
    load(fmt::format("{}{}", base, other), kKindBackdrop);
    auto other_backdrop = read_backdrop(game);
    if (!other_backdrop) return std::unexpected("the other backdrop is not in texture memory");
    // Both sets' texels are kept for the offset the loaded backdrop had.
    out.backdrop[loaded] = current->second;
    out.backdrop[other] = std::move(other_backdrop->second);
    out.backdrop_offset = current->first;
    return out;
}

void prepare(Game& game) {
    const double start = game.now_ms();
    uint32_t loaded;
    std::array<std::optional<std::string>, 2> errors;
    {
        std::lock_guard lock(g_state_lock);
        // Copied under the lock and released before any game routine runs, as the lock order
        // requires.
        loaded = g_state.loaded_set;
        errors = g_state.set_errors;
    }
    // other flips 0 and 1.
    const uint32_t other = loaded ^ 1;
    auto& image = game.image();
    // Without the other set's files nothing loads, yet the record is marked ready, so day and fog,
    // which share set 0, still switch live.
    if (errors[other]) {
        const uint32_t horizon = stored_horizon(image);
        {
            std::lock_guard lock(g_state_lock);
            g_state.horizon = horizon;
            g_state.ready = true;
        }
        game.log(kInfo, fmt::format("race condition: no {} on this track ({}); {} switch live", set_name(other),
                                    *errors[other], set_name(loaded)));
        return;
    }
    Undo undo;
    auto prepared = load_other_set(game, undo, loaded, other);
    // Runs on success and on failure: the five regions and backdrop texels return to the loaded
    // set's values, so the race goes on unchanged until a switch.
    undo.always.restore(image);
    undo.put_back_backdrop(game);
    if (!prepared) {
        // Everything the preparation changed goes back: the game stays as it was.
        undo.failure.restore(image);
        undo.put_back_models(game);
        game.log(kWarn, fmt::format("race condition: live switching unavailable this race: {}", prepared.error()));
        return;
    }
    const uint32_t horizon = stored_horizon(image);
    {
        std::lock_guard lock(g_state_lock);
        g_state.backdrop = std::move(prepared->backdrop);
        g_state.swaps = std::move(prepared->swaps);
        g_state.environment = prepared->environment;
        g_state.backdrop_offset = prepared->backdrop_offset;
        g_state.horizon = horizon;
        g_state.ready = true;
    }
    game.log(kInfo, fmt::format("race condition: the other {} assets loaded in {:.0f} ms (live switching ready; {} of "
                                "the {} set slots in use)",
                                set_name(other), game.now_ms() - start, set_slots_in_use(image), kSetSlotCount));
}

void switch_when_needed(Game& game) {
    RaceConditionState s;
    {
        std::lock_guard lock(g_state_lock);
        // Before prepare has run nothing switches; refused is cleared so a later refusal is logged
        // again.
        if (!g_state.ready) {
            g_state.refused = false;
            return;
        }
        // Only the small fields are copied here; the vectors are copied further down, only when a
        // switch goes ahead.
        s.ready = g_state.ready;
        s.race_condition = g_state.race_condition;
        s.current_condition = g_state.current_condition;
        s.loaded_set = g_state.loaded_set;
        s.set_errors = g_state.set_errors;
        s.refused = g_state.refused;
        s.refused_target = g_state.refused_target;
    }
    const uint8_t wanted_setting = setting();
    // Setting 0 follows the race's own condition, so setting it back to 0 returns to it.
    const uint32_t wanted = wanted_setting >= 1 && wanted_setting <= 3 ? wanted_setting - 1u : s.race_condition;
    if (wanted == s.current_condition) {
        if (s.refused) {
            std::lock_guard lock(g_state_lock);
            g_state.refused = false;
        }
        return;
    }
    const uint32_t needed = wanted & 1;
    if (needed != s.loaded_set && s.set_errors[needed]) {
        // A refusal is logged once per target, not each frame.
        if (s.refused && s.refused_target == wanted) return;
        game.log(kInfo, fmt::format("race condition: no {} on this track; the race stays {}", condition_name(wanted),
                                    condition_name(s.current_condition)));
        std::lock_guard lock(g_state_lock);
        g_state.refused = true;
        g_state.refused_target = wanted;
        return;
    }
    {
        std::lock_guard lock(g_state_lock);
        s.swaps = g_state.swaps;
        s.environment = g_state.environment;
        s.backdrop = g_state.backdrop;
        s.backdrop_offset = g_state.backdrop_offset;
        s.horizon = g_state.horizon;
    }
    auto& image = game.image();
    image.put_u32(kRaceCondition, wanted);
    const auto words = condition_words(wanted);
    for (size_t i = 0; i < words.size(); ++i) image.put_u32(kConditionWords[i], words[i]);
    // For day and night the word at +0x10 of the colour record gets the stored horizon (day) or 0
    // (night), after the 20-byte probe read showed the record readable.
    if (wanted != 2) {
        const auto record = image.u32(kColourRecord);
        std::array<uint8_t, 20> probe{};
        if (record && game.read_host(*record, probe)) game.put_host_u32(*record + 0x10, wanted == 0 ? s.horizon : 0);
    }
    // Fog gets a fog colour, day and night 0.
    game.call(kFogColour, wanted == 2 ? 0xB8B8B8 : 0, 0, 0, 0);
    image.put_u32(kSkyWord, 0x7FFFFFFF);
    // The second camera record is refreshed only while bit 0x40 marks it in use.
    const bool second = (image.u32(kCameraFlags).value_or(0) & 0x40) != 0;
    for (size_t i = 0; i < kCameraRecords.size(); ++i) {
        if (i == 1 && !second) break;
        const auto record = image.u32(kCameraRecords[i]);
        if (!record) continue;
        if (const auto word = game.host_u32(*record + kCameraRefreshWord)) game.call(kRefreshCamera, *record, *word, 0, 0);
    }
    // Models, environment word and backdrop texels change only across sets; a day-fog switch stays
    // in set 0 and changes only the words above.
    if (needed != s.loaded_set) {
        for (const auto& swap : s.swaps) game.put_host_u32(swap.entry, swap.model[needed]);
        image.put_u32(kEnvironmentWord, s.environment[needed]);
        auto memory = game.texture_memory();
        const auto& texels = s.backdrop[needed];
        if (fits(memory, s.backdrop_offset, texels.size()))
            std::memcpy(memory.data() + s.backdrop_offset, texels.data(), texels.size());
    }
    {
        std::lock_guard lock(g_state_lock);
        g_state.current_condition = wanted;
        g_state.loaded_set = needed;
    }
    // Called after the record is updated, so a rebuild already sees the new condition.
    game.request_rebuild();
    game.log(kInfo, fmt::format("race condition: switched to {} live", condition_name(wanted)));
}

}  // namespace

std::optional<std::pair<uint32_t, std::vector<uint8_t>>> read_backdrop(Game& game) {
    auto memory = game.texture_memory();
    if (memory.empty()) return std::nullopt;
    const auto& image = game.image();
    // Offset, level and aspect come from the image; a missing word reads as 0.
    const uint32_t offset = image.u32(kBackdropOffset).value_or(0);
    const uint32_t length = backdrop_bytes(image.u32(kBackdropLod).value_or(0), image.u32(kBackdropAspect).value_or(0));
    // A texture running past the end of texture memory yields nothing rather than a partial copy.
    if (!fits(memory, offset, length)) return std::nullopt;
    return std::pair{offset, std::vector<uint8_t>(memory.begin() + offset, memory.begin() + offset + length)};
}

void choose_assets(Game& game, uint32_t edx) {
    auto& image = game.image();
    const uint32_t own = image.u32(kRaceCondition).value_or(0);
    // A nonzero EDX marks a new race: only then are the archives read; otherwise the errors
    // recorded at the last new race are used.
    const bool fresh = edx != 0;
    std::array<std::optional<std::string>, 2> errors;
    if (fresh) {
        errors = fresh_set_errors(game);
    } else {
        std::lock_guard lock(g_state_lock);
        errors = g_state.set_errors;
    }
    const auto choice = choose(setting(), own, errors, fresh);
    if (choice.line) game.log(kInfo, *choice.line);
    if (choice.forced) image.put_u32(kRaceCondition, *choice.forced);
    if (!fresh) return;
    // The forced or own condition, capped at 2; its set (now & 1) counts as loaded.
    const uint32_t now = std::min<uint32_t>(choice.forced.value_or(own), 2);
    std::lock_guard lock(g_state_lock);
    // Drops the last race's models, texels and readiness; new_race makes the next update run
    // prepare.
    g_state = RaceConditionState{};
    g_state.set_errors = std::move(errors);
    g_state.race_condition = std::min<uint32_t>(own, 2);
    g_state.current_condition = now;
    g_state.loaded_set = now & 1;
    g_state.new_race = true;
}

void update(Game& game) {
    std::vector<ConditionSwitch> due;
    {
        std::lock_guard lock(g_schedule_lock);
        // The schedule is read on the first update of a run and not again until reset.
        if (!g_schedule_read) {
            g_schedule_read = true;
            if (auto text = game.schedule_text()) g_schedule = parse_schedule(*text);
        }
        if (!g_schedule.empty()) due = take_due(g_schedule, game.frame_number());
    }
    for (const auto& item : due) {
        game.log(kInfo, fmt::format("race condition: setting switched to {} at frame {} (QV_CONDITION_SWITCH)",
                                    item.value, game.frame_number()));
        // Each due item sets the setting in turn, so the last one due this frame wins.
        set_setting(item.value);
    }
    bool new_race;
    {
        std::lock_guard lock(g_state_lock);
        new_race = g_state.new_race;
        // Read and cleared under one lock, so prepare runs once per set-up.
        g_state.new_race = false;
    }
    // prepare comes first, so a switch on the same frame can already use the other set.
    if (new_race) prepare(game);
    switch_when_needed(game);
}

RaceConditionState state_copy() {
    std::lock_guard lock(g_state_lock);
    return g_state;
}

void reset() {
    {
        std::lock_guard lock(g_state_lock);
        // The two locks are taken one after the other, never together.
        g_state = RaceConditionState{};
    }
    std::lock_guard lock(g_schedule_lock);
    g_schedule.clear();
    g_schedule_read = false;
}

}  // namespace qv::conditions
