#include "conditions.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <fmt/format.h>

namespace qv::conditions {

namespace {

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
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The C string at a link address, at most `max` bytes; invalid UTF-8 does not matter for
// building DOS paths, so the bytes are kept as they are.
std::string c_string(const linkmem::LinkMemory& image, uint32_t link, uint32_t max) {
    std::string out;
    for (uint32_t i = 0; i < max; ++i) {
        auto b = image.u8(link + i);
        if (!b || *b == 0) break;
        out.push_back(static_cast<char>(*b));
    }
    return out;
}

constexpr std::pair<uint32_t, uint32_t> kRegions[] = {
    {0x14739C, 4}, {0x128E24, 104}, {0xAA6A8, 4}, {0x173FD4, 20}, {0x173F80, 4}};

}  // namespace

void set_setting(uint8_t value) { g_setting.store(std::min<uint8_t>(value, 3), std::memory_order_relaxed); }
uint8_t setting() { return g_setting.load(std::memory_order_relaxed); }

std::optional<uint8_t> parse_condition(std::string_view text) {
    auto v = decimal(text, 0xFF);
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}

std::string_view condition_name(uint32_t condition) {
    static constexpr std::string_view names[] = {"day", "night", "fog"};
    return names[std::min<uint32_t>(condition, 2)];
}

std::string_view set_name(uint32_t set) { return set == 0 ? "day and fog" : "night"; }

std::vector<ConditionSwitch> parse_schedule(std::string_view text) {
    std::vector<ConditionSwitch> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find_first_of(";/", start);
        const std::string_view item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const size_t comma = item.find(',');
        if (comma != std::string_view::npos) {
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
    size_t n = 0;
    while (n < schedule.size() && schedule[n].frame <= frame) ++n;
    std::vector<ConditionSwitch> due(schedule.begin(), schedule.begin() + static_cast<std::ptrdiff_t>(n));
    schedule.erase(schedule.begin(), schedule.begin() + static_cast<std::ptrdiff_t>(n));
    return due;
}

std::vector<RequiredArchive> required_archives(const linkmem::LinkMemory& image, uint32_t set) {
    const std::string path = c_string(image, kDataPath, kDataPathMax);
    const uint32_t track = image.u32(kTrackNumber).value_or(0) + 1;
    const uint32_t cars = std::min(image.u32(kCarCount).value_or(0), kMaxCars);
    std::vector<RequiredArchive> out;
    for (uint32_t i = 0; i < cars; ++i) {
        const uint32_t model = image.u32(kCarArchive + kCarStride * i).value_or(0) + 1;
        const uint32_t car_set = image.u32(kCarSet + kCarStride * i).value_or(0) + 1;
        RequiredArchive a{fmt::format("{}\\gfx\\cars{}{}2.dat", path, model, set), {}};
        for (const char* ext : {"HIC", "MLB", "3DX"}) a.entries.push_back(fmt::format("AUTO{}.{}", car_set, ext));
        out.push_back(std::move(a));
    }
    out.push_back({fmt::format("{}\\gfx\\envp{}{}2.dat", path, track, set), {"ENV.HIC", "ENV.MLB"}});
    out.push_back({fmt::format("{}\\gfx\\map{}2.dat", path, track), {fmt::format("MAP{}{}.BCK", track, set)}});
    return out;
}

std::optional<std::string> check_set_files(const std::vector<RequiredArchive>& archives, const EntryNames& names) {
    std::map<std::string, std::optional<std::vector<std::string>>> read;
    for (const auto& archive : archives) {
        auto it = read.find(archive.path);
        if (it == read.end()) it = read.emplace(archive.path, names(archive.path)).first;
        if (!it->second) return fmt::format("no {}", archive.path);
        for (const auto& entry : archive.entries) {
            const auto& have = *it->second;
            if (std::none_of(have.begin(), have.end(), [&](const std::string& n) { return equal_ascii_nocase(n, entry); }))
                return fmt::format("no {} in {}", entry, archive.path);
        }
    }
    return std::nullopt;
}

uint32_t horizon_colour(uint32_t r, uint32_t g, uint32_t b) {
    const uint32_t c = ((r & 0xF8) << 8 | (g & 0xFC) << 3 | b >> 3) & 0xFFFF;
    return c << 16 | c;
}

uint32_t backdrop_bytes(uint32_t lod, uint32_t aspect) {
    static constexpr uint32_t heights[8] = {32, 64, 128, 256, 128, 64, 32, 32};
    if (lod & 8) lod = 8;
    const uint32_t width = 256u >> lod;
    const uint32_t height = std::max<uint32_t>(heights[aspect & 7] >> lod, 1);
    return width * height * 2;
}

std::array<uint32_t, 3> condition_words(uint32_t condition) {
    switch (condition) {
        case 0: return {0, 1, 1};
        case 1: return {1, 1, 0};
        default: return {1, 0, 0xBDF7BDF7};
    }
}

SetupChoice choose(uint8_t setting_value, uint32_t own, const std::array<std::optional<std::string>, 2>& errors,
                   bool fresh) {
    SetupChoice out;
    if (setting_value < 1 || setting_value > 3) return out;
    const uint32_t wanted = setting_value - 1u;
    if (wanted == own) return out;
    if (const auto& error = errors[wanted & 1]) {
        if (fresh)
            out.line = fmt::format("race condition: no {} on this track ({}); the race keeps its own ({})",
                                   condition_name(wanted), *error, condition_name(own));
        return out;
    }
    out.forced = wanted;
    out.line = fmt::format("race condition: {} forced to {} ({})", own, wanted, condition_name(wanted));
    return out;
}

bool SavedValues::save(const linkmem::LinkMemory& image, uint32_t link, uint32_t length) {
    auto bytes = image.bytes(link, length);
    if (!bytes) return false;
    regions_.emplace_back(link, std::move(*bytes));
    return true;
}

void SavedValues::restore(linkmem::LinkMemory& image) const {
    for (const auto& [link, bytes] : regions_) image.write(link, bytes);
}

std::span<const std::pair<uint32_t, uint32_t>> preparation_regions() { return kRegions; }

}  // namespace qv::conditions
