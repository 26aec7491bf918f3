/*
 * Rebuilds one model part's model-to-view transform from game memory in two ways. One is a 2.14
 * fixed-point replica whose 32-bit sums wrap. The other is in double precision. check_call reads
 * camera, object, part and animation data through Reader's guarded reads. It compares the
 * replica's matrix, view vertices and screen words with the engine's, and measures the float
 * view's error per vertex into a TransformStats stored under a label in state.frame. Unreadable or
 * out-of-range data call note, which counts a skip and mostly ends the call. report_frame folds a
 * finished frame into state.totals, and final_report runs once, on the first call past state.last.
 */
#include "transforms_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>

namespace qv::transforms {
namespace {

// The game's 32-bit arithmetic: products and sums wrap, shifts right are arithmetic.
int32_t wmul(int32_t a, int32_t b) {
    // Multiplying as uint32_t makes overflow wrap modulo 2^32 instead of being undefined for
    // signed values; for example 0x10000 * 0x10000 gives 0.
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t wadd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wsub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Subtracting from zero through wsub keeps the negation of INT32_MIN defined: it wraps back to
// INT32_MIN.
int32_t wneg(int32_t a) { return wsub(0, a); }
// The shift rounds toward negative infinity, so sar(-3, 1) is -2, where the division -3 / 2 gives
// -1.
int32_t sar(int32_t a, int s) { return a >> s; }  // arithmetic in C++20 and later

}  // namespace

std::optional<FixedMatrix> fixed_rotation(const SineTable& table, uint32_t a0, uint32_t a1, uint32_t a2) {
    // Angles arrive as raw unsigned words, so a negative int32 angle from game data becomes a huge
    // index and is rejected here, not read out of bounds.
    if (a0 >= table.size() || a1 >= table.size() || a2 >= table.size()) return std::nullopt;
    // Halving the 32768-scaled entries gives 2.14 values (16384 is 1.0), so each product of two of
    // them shifted right by 14 stays in 2.14.
    const int32_t s0 = table[a0].first >> 1, c0 = table[a0].second >> 1;
    const int32_t s1 = table[a1].first >> 1, c1 = table[a1].second >> 1;
    const int32_t s2 = table[a2].first >> 1, c2 = table[a2].second >> 1;
    // d and e are rounded by their own shift before they enter the entries below, so moving a
    // shift changes the low bits of the result.
    const int32_t d = sar(wmul(s1, s0), 14), e = sar(wmul(c1, s0), 14);
    FixedMatrix r{};
    r[0] = sar(wsub(wmul(c2, c1), wmul(s2, d)), 14);
    r[1] = sar(wmul(s2, c0), 14);
    r[2] = sar(wadd(wmul(s1, c2), wmul(s2, e)), 14);
    r[3] = sar(wneg(wadd(wmul(s2, c1), wmul(d, c2))), 14);
    r[4] = sar(wmul(c2, c0), 14);
    r[5] = sar(wsub(wmul(e, c2), wmul(s2, s1)), 14);
    r[6] = sar(wneg(wmul(s1, c0)), 14);
    // The only entry without a shift: a single halved sine is already in 2.14.
    r[7] = wneg(s0);
    r[8] = sar(wmul(c1, c0), 14);
    return r;
}

// Rotation entry (i, j) is the wrapping sum over k of b(i,k)·a(k,j), shifted once. With b the
// identity (16384 on the diagonal, zero translation), c equals a exactly, since 16384·x >> 14 is
// x.
FixedMatrix fixed_compose(const FixedMatrix& a, const FixedMatrix& b) {
    FixedMatrix c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            int32_t sum = 0;
            for (int k = 0; k < 3; ++k) sum = wadd(sum, wmul(b[3 * i + k], a[3 * k + j]));
            // One shift after the wrapping sum, not one per product, so the three low-bit
            // remainders combine before rounding.
            c[3 * i + j] = sar(sum, 14);
        }
    }
    for (int j = 0; j < 3; ++j) {
        int32_t sum = 0;
        for (int k = 0; k < 3; ++k) sum = wadd(sum, wmul(b[9 + k], a[3 * k + j]));
        // b's translation is rotated by a and shifted, then a's translation is added unshifted
        // because translations are plain units, not 2.14.
        c[9 + j] = wadd(sar(sum, 14), a[9 + j]);
    }
    return c;
}

// Mirrors fixed_compose's twelve sums in 64 bits and tests them before the shift, which are the
// values fixed_compose lets wrap.
bool fixed_product_overflows(const FixedMatrix& a, const FixedMatrix& b) {
    // Each product of two 32-bit values fits in 64 bits; a sum that leaves 64 bits is far
    // outside 32.
    const auto sum_fits = [&](const int32_t* row) {
        for (int j = 0; j < 3; ++j) {
            int64_t sum = 0;
            for (int k = 0; k < 3; ++k) {
                // __builtin_add_overflow is the GCC/Clang builtin; it reports whether the exact
                // sum left int64_t.
                if (__builtin_add_overflow(sum, int64_t{row[k]} * a[3 * k + j], &sum)) return false;
            }
            if (sum < INT32_MIN || sum > INT32_MAX) return false;
        }
        return true;
    };
    for (int i = 0; i < 3; ++i) {
        // Rows 0 to 2 of b give the rotation sums; passing &b[9] treats the translation as a
        // fourth row against the same columns of a.
        if (!sum_fits(&b[3 * i])) return true;
    }
    return !sum_fits(&b[9]);
}

Affine float_rotation(double a0, double a1, double a2) {
    // Angles are in the game's units and become radians through kAngleToRadians before sin and
    // cos.
    const double x = a0 * kAngleToRadians, y = a1 * kAngleToRadians, z = a2 * kAngleToRadians;
    const double sa = std::sin(x), ca = std::cos(x), sb = std::sin(y), cb = std::cos(y), sc = std::sin(z),
                 cc = std::cos(z);
    // The translation words are left zero; model_affine and check_call write them after the call.
    return {cb * cc - sa * sb * sc, -cc * sb * sa - cb * sc, -ca * sb,  //
            sc * ca, ca * cc, -sa,                                     //
            sb * cc + cb * sc * sa, cb * cc * sa - sb * sc, ca * cb,   //
            0, 0, 0};
}

// The absolute object position goes into the rotation's translation words, then affine_compose
// receives the object first and the part second.
Affine model_affine(const std::array<double, 3>& position, const std::array<double, 3>& angles, const Affine& part) {
    Affine object = float_rotation(angles[0], angles[1], angles[2]);
    object[9] = position[0];
    object[10] = position[1];
    object[11] = position[2];
    return affine_compose(object, part);
}

// Tested by prefix in this order. "rauto2" gives "wheel object", "autobahn" gives "car", and the
// empty name that check_call passes for non-instance objects gives "world".
std::string kind_of_scene(std::string_view s) {
    if (s.empty()) return "world";
    if (s.starts_with("auto")) return "car";
    if (s.starts_with("fauto") || s.starts_with("rauto") || s.starts_with("MV_mauto")) return "wheel object";
    if (s.starts_with("ashadow")) return "shadow";
    if (s.starts_with("asmoke") || s.starts_with("a2smoke")) return "smoke";
    if (s.starts_with("aztri") || s.starts_with("az1tri")) return "marks";
    return "other scene";
}

// Rotation words are scaled by 1/16384 and translation words kept, in float. The three products
// and the translation are summed in double.
ReplicaVertex replica_view_vertex(const FixedMatrix& c, int16_t x, int16_t y, int16_t z, bool mirror) {
    std::array<float, 12> w;
    for (int i = 0; i < 12; ++i) w[i] = i < 9 ? static_cast<float>(c[i]) / 16384.0f : static_cast<float>(c[i]);
    ReplicaVertex v;
    for (int j = 0; j < 3; ++j) {
        v.single[j] = static_cast<double>(x) * w[j] + static_cast<double>(y) * w[3 + j] + static_cast<double>(z) * w[6 + j] + static_cast<double>(w[9 + j]);
    }
    // Mirroring flips x before rounding, so a mirrored vertex rounds as the negation of the
    // unmirrored one.
    if (mirror) v.single[0] = -v.single[0];
    for (int j = 0; j < 3; ++j) {
        const double r = std::nearbyint(v.single[j]);
        // nearbyint uses the current rounding mode (ties to even by default), and the result is
        // saturated. For example 2.5 gives 2, -3.5 gives -4, 3e9 gives INT32_MAX and NaN gives 0.
        v.rounded[j] = std::isnan(r) ? 0 : r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(r);
    }
    return v;
}

uint32_t replica_screen_word(int32_t x, int32_t y, int32_t z, int32_t centre_x16, int32_t centre_y, bool mirror) {
    if (z > 0) return kUnprojected;
    // Unsigned arithmetic keeps z = INT32_MIN from overflowing: the divisor becomes 128 + 2^31.
    const uint32_t divisor = 128u - static_cast<uint32_t>(z);  // 128 and more: z <= 0
    // f is -(2^23 / (128 - z)). At z = 0 it is -65536, and the further away the vertex, the
    // smaller |f|.
    const int32_t f = wneg(static_cast<int32_t>(8388608u / divisor));
    const int32_t product = wmul(x, f);
    int32_t doubled = 0, column = 0;
    // Only the x path rejects overflow, in the doubling and the centre addition; the row below
    // wraps.
    if (__builtin_add_overflow(product, product, &doubled)) return kUnprojected;
    if (__builtin_add_overflow(doubled, centre_x16, &column)) return kUnprojected;
    // Worked case z = 0, x = 10, y = 10: the product is -655360, doubled -1310720, which is -20 in
    // the high half. The row is -655360 >> 15 = -20, or -10 with the mirror's shift of 16.
    const int32_t row = wadd(sar(wmul(y, f), mirror ? 16 : 15), centre_y);
    // The column keeps only its high 16 bits and the row only its low 16, so a negative row is
    // stored as its two's complement low half.
    return (static_cast<uint32_t>(column) & 0xFFFF0000u) | (static_cast<uint32_t>(row) & 0xFFFFu);
}

std::optional<uint64_t> parse_u64(std::string_view field) {
    // Only one leading '+' is dropped. An empty field, or a lone "+", is rejected below.
    if (!field.empty() && field[0] == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : field) {
        if (ch < '0' || ch > '9') return std::nullopt;
        // Any non-digit, including spaces and '-', is rejected. So is a value above 2^64 - 1, for
        // example "18446744073709551616".
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(ch - '0'), &v)) {
            return std::nullopt;
        }
    }
    return v;
}

namespace {

// Strips the six ASCII white-space characters from both ends; the result points into the same
// storage as s.
std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Always yields at least one field. "" gives one empty field, and "5,,x" gives "5", "" and "x".
// The views point into value, which must outlive them.
std::vector<std::string_view> switch_fields(std::string_view value) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto comma = value.find(',');
        fields.push_back(trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return fields;
}


std::optional<std::expected<CheckSwitch, std::string>> parse_switch(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto fields = switch_fields(*value);
    // fields always has an element, so fields[0] exists even for an empty value, which then fails
    // parse_u64.
    const auto first = parse_u64(fields[0]);
    if (!first) return std::unexpected(std::string("QV_TRANSFORMS_CHECK=FIRST[,LAST[,CSV]]"));
    CheckSwitch s;
    s.first = *first;
    // LAST falls back to FIRST when it is absent or does not parse. "10,x" gives the window
    // 10..10, and "10, 20 ,out.csv" gives 10..20 with the report out.csv.
    s.last = fields.size() > 1 ? parse_u64(fields[1]).value_or(*first) : *first;
    // Fields after the third are ignored.
    if (fields.size() > 2) s.csv = std::string(fields[2]);
    return s;
}

std::expected<TransformsCheck, std::string> start(const CheckSwitch& config) {
    TransformsCheck state;
    state.first = config.first;
    state.last = config.last;
    // The report file is created only for a non-empty CSV field. Otherwise report stays empty, and
    // every report write and flush is skipped.
    if (!config.csv.empty()) {
        auto file = ReportFile::create(config.csv);
        if (!file) return std::unexpected(file.error());
        file->write(kReportHeader);
        state.report = std::move(*file);
    }
    return state;
}

namespace {

std::string list(std::span<const int32_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// Every call counts as a skip, but only the first kMaxNotes reasons are kept and logged. The
// function returns void so that check_call can write return note(...) to record and leave in one
// step.
void note(TransformsCheck& state, sink::Sink& log, std::string text) {
    ++state.skipped;
    if (state.notes.size() >= kMaxNotes) return;
    if (log.enabled(sink::Debug)) log.write(sink::Debug, fmt::format("transforms check: skipped part: {}", text));
    state.notes.push_back(std::move(text));
}

// Reading through link addresses of the image.
struct Reader {
    // Borrowed by reference: a Reader must not outlive the ranges it reads.
    guestview::ReadableRanges& ranges;
    // Translates a link address to a host address through the view; it gives none when the link is
    // not mapped.
    std::optional<uint32_t> at(uint32_t link) const { return ranges.view().link_to_host(link); }
    template <typename T>
    std::optional<T> link(uint32_t link, uint32_t offset = 0) {
        // The offset is added after translation, so it is a displacement on the host side of one
        // mapped address.
        const auto host = at(link);
        if (!host) return std::nullopt;
        return ranges.read_value<T>(*host + offset);
    }
};

std::string bracketed3(const std::array<int32_t, 3>& v) { return fmt::format("[{}, {}, {}]", v[0], v[1], v[2]); }

// The object list's name for an object record; empty when not found.
std::string scene_name(Reader& r, uint32_t object) {
    // Walks at most 1024 entries of 28 bytes. Each entry holds an object address at +12, a word at
    // +24 that ends the list when all bits are set, and an 8-byte name at the start.
    const auto base = r.at(kObjectListLink);
    if (!base) return {};
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t entry = *base + 28 * i;
        const auto end = r.ranges.read_u32(entry + 24);
        const auto address = r.ranges.read_u32(entry + 12);
        if (!end || !address) return {};
        if (*address == object) {
            char name[8];
            if (!r.ranges.read(entry, std::as_writable_bytes(std::span(name)))) return {};
            // The name need not end with a zero inside its eight bytes, hence strnlen; it is then
            // converted from Latin-1.
            return latin1_to_utf8(std::string_view(name, strnlen(name, 8)));
        }
        // The entry carrying the end marker is still compared first, so it is the last one
        // examined.
        if (*end == 0xFFFFFFFFu) return {};
    }
    return {};
}

std::string part_name(Reader& r, uint32_t entry) {
    // The whole 112-byte entry must lie in one region. The name occupies bytes 104 to 111.
    if (!r.ranges.in_one_region(entry, 112)) return {};
    char name[8];
    if (!r.ranges.read(entry + 104, std::as_writable_bytes(std::span(name)))) return {};
    std::string out;
    for (char ch : name) {
        if (ch == 0) break;
        const auto c = static_cast<uint8_t>(ch);
        // A zero byte ends the name, and every byte outside 33..126, space included, becomes '?';
        // bytes "ab\x01c" give "ab?c".
        out += (c >= 33 && c <= 126) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string view_slot_text(Reader& r, uint32_t slot) {
    const auto ptr = r.link<uint32_t>(kViewSlotsLink, 4 * slot);
    // 0xAE8 bytes must be readable so that the mode word at 0xAE4 can be read; otherwise the slot
    // prints as "-".
    if (!ptr || !r.ranges.in_one_region(*ptr, 0xAE8)) return fmt::format("view {}: -", slot);
    const auto mode = r.ranges.read_u32(*ptr + 0xAE4);
    if (!mode) return fmt::format("view {}: -", slot);
    return fmt::format("view {}: object {:#x} (structure {:#x}) mode {}", slot, *ptr, *ptr + 0xA64u, *mode);
}

double max_abs3(double a, double b, double c) {
    double m = 0;
    feed_max(m, std::abs(a));
    feed_max(m, std::abs(b));
    feed_max(m, std::abs(c));
    return m;
}

}  // namespace

// The per-label lines are written only when Info is on, but the stats always reach totals and
// frame is cleared. Totals therefore do not depend on the log level.
void report_frame(TransformsCheck& state, sink::Sink& log) {
    if (!state.frame.empty()) {
        if (log.enabled(sink::Info)) {
            log.write(sink::Info, fmt::format("transforms check, frame {}:", state.current));
            for (const auto& [label, stats] : state.frame) log.write(sink::Info, "  " + format_stats(stats, label));
        }
        for (const auto& [label, stats] : state.frame) add_stats(state.totals[label], stats);
        state.frame.clear();
    }
    // The flush runs even when frame was empty.
    if (state.report) state.report->flush();
}

void final_report(TransformsCheck& state, sink::Sink& log) {
    // Runs report_frame first so that the last frame's stats are in totals before they are summed
    // into the "all" line.
    report_frame(state, log);
    if (log.enabled(sink::Info)) {
        log.write(sink::Info, fmt::format("transforms check, frames {}..={} in all:", state.first, state.last));
        TransformStats all;
        for (const auto& [label, stats] : state.totals) {
            log.write(sink::Info, "  " + format_stats(stats, label));
            add_stats(all, stats);
        }
        log.write(sink::Info, "  " + format_stats(all, "all"));
        if (state.skipped > 0) {
            log.write(sink::Info, fmt::format("transforms check: {} calls skipped on unreadable or out-of-range game data",
                                              state.skipped));
        }
    }
    if (state.report) state.report->flush();
}

void check_call(TransformsCheck& state, guestview::ReadableRanges& ranges, sink::Sink& log, uint64_t n) {
    // 1-4. The frame window.
    if (state.finished) return;
    // The first call past LAST writes the final report once. The finished flag then makes every
    // later call return at once.
    if (n > state.last) {
        final_report(state, log);
        state.finished = 1;
        return;
    }
    if (n < state.first) return;
    // current starts at 0, so entering the window usually triggers report_frame on an empty frame,
    // which only flushes.
    if (n != state.current) {
        report_frame(state, log);
        state.current = n;
    }
    Reader r{ranges};
    // 5. Mirror flag and sine table.
    const auto mirror_byte = r.link<uint8_t>(kMirrorFlagLink);
    if (!mirror_byte) return note(state, log, "mirror flag unreadable");
    // Only bit 0 of the flag byte is used.
    const bool mirror = (*mirror_byte & 1) != 0;
    // 2048 groups of four int16 words: the sine comes from word 0, the cosine from word 2, and
    // words 1 and 3 are skipped. If the read fails, sine stays empty and the next call retries.
    if (state.sine.empty()) {
        std::vector<int16_t> words(4 * 2048);
        const auto sine = r.at(kSineTableLink);
        if (!sine || !ranges.read(*sine, std::as_writable_bytes(std::span(words)))) return note(state, log, "sine table unreadable");
        state.sine.reserve(2048);
        for (size_t a = 0; a < 2048; ++a) state.sine.emplace_back(words[4 * a], words[4 * a + 2]);
    }
    // The flag is set before the log level is tested. The table lines therefore appear at most
    // once, and never if Info was off on the first successful call.
    if (!state.sine_done) {
        state.sine_done = 1;
        if (log.enabled(sink::Info)) {
            for (const auto& line : sine_table_lines(state.sine)) log.write(sink::Info, line);
        }
    }
    // 6. Camera.
    const auto camera = r.link<uint32_t>(kCameraPointerLink);
    // The pointer must be at least 0x10000, and 0x78 bytes must lie in one region, which covers
    // the last word read at 0x68.
    if (!camera || *camera < 0x10000 || !ranges.in_one_region(*camera, 0x78)) return note(state, log, "camera unreadable");
    std::array<int32_t, 15> cam{};  // angles, position, then the stored rotation
    // Each word falls back to 0 on its own, so a partly readable camera still goes on.
    for (uint32_t i = 0; i < 6; ++i) cam[i] = ranges.read_i32(*camera + 4 * i).value_or(0);
    for (uint32_t i = 0; i < 9; ++i) cam[6 + i] = ranges.read_i32(*camera + 0x48 + 4 * i).value_or(0);
    const auto cam_r = fixed_rotation(state.sine, cam[0], cam[1], cam[2]);
    if (!cam_r) return note(state, log, fmt::format("camera angles {} outside the sine table", bracketed3({cam[0], cam[1], cam[2]})));
    FixedMatrix v{};
    // v is the transpose of the camera's rotation, with zero translation, because the object
    // translation already has the camera position subtracted.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) v[3 * i + j] = (*cam_r)[3 * j + i];
    }
    // 7. Object and model.
    const auto model = r.link<uint32_t>(kModelLink);
    const auto object_word = r.link<uint32_t>(kObjectLink);
    if (!model || !object_word) return note(state, log, "model or object word unreadable");
    // Bit 30 of the object word marks an instance; it is cleared to get the object's address.
    const bool instance = (*object_word & 0x40000000u) != 0;
    const uint32_t object = *object_word & ~0x40000000u;
    if (!ranges.covers(object, 0x40) || !ranges.covers(*model, 0x20)) {
        return note(state, log, fmt::format("object {:#x} or model {:#x} unreadable", object, *model));
    }
    std::array<int32_t, 8> obj{};
    for (uint32_t i = 0; i < 8; ++i) obj[i] = ranges.read_i32(object + 4 * i).value_or(0);
    const uint32_t model_number = static_cast<uint32_t>(obj[0]), flags = static_cast<uint32_t>(obj[1]);
    uint32_t table_model = 0;
    // The lookup is bounded by kMaxModelNumber. When the entry is unreadable, table_model stays 0
    // and the call goes on; the comparison with the model then counts as a replica difference.
    if (const auto table = r.link<uint32_t>(kModelTableLink); table && model_number < kMaxModelNumber) {
        if (const auto entry = ranges.read_u32(*table + 4 * model_number)) table_model = *entry;
    }
    if (table_model == 0) note(state, log, fmt::format("model number {} has no readable model table entry", model_number));
    const bool billboard = (flags & 0x8000u) != 0;
    std::array<int32_t, 3> angles{obj[5], obj[6], obj[7]};
    // Example: with camera angles [100, 300, 5] and object angles [50, 200, x], the angles become
    // [1998, 1124, 2042]. The third angle is not masked, so a camera angle above 0x7FF or below 0
    // makes fixed_rotation reject it.
    if (billboard) {
        angles = {static_cast<int32_t>(static_cast<uint32_t>(wsub(obj[5], cam[0])) & 0x7FF),
                  static_cast<int32_t>((static_cast<uint32_t>(wsub(cam[1], obj[6])) & 0x7FF) ^ 0x400),
                  wsub(0x7FF, cam[2])};
    }
    const auto obj_r = fixed_rotation(state.sine, angles[0], angles[1], angles[2]);
    if (!obj_r) return note(state, log, fmt::format("object angles {} outside the sine table", bracketed3(angles)));
    FixedMatrix o = *obj_r;
    // The object position minus the camera position, with wrapping.
    for (int i = 0; i < 3; ++i) o[9 + i] = wsub(obj[2 + i], cam[3 + i]);
    // 8. Part.
    const auto part_record = r.link<uint32_t>(kPartRecordLink);
    const auto part_array = r.at(kPartArrayLink);
    // The part record must lie at or after the array, on a kPartRecordSize boundary, with an index
    // under kMaxPartIndex. A record 1000 bytes into the array gives k = 2.
    if (!part_record || !part_array || *part_record < *part_array || (*part_record - *part_array) % kPartRecordSize != 0 ||
        (*part_record - *part_array) / kPartRecordSize >= kMaxPartIndex) {
        return note(state, log, "part record outside the part array");
    }
    const uint32_t k = (*part_record - *part_array) / kPartRecordSize;
    // Per-part offsets begin at model + 0x18, and the entry and data addresses are the model
    // address plus the offsets read.
    const auto entry_offset = ranges.read_u32(*model + 0x18 + 4 * k);
    if (!entry_offset) return note(state, log, fmt::format("part {} of model {:#x} unreadable", k, *model));
    const uint32_t entry = *model + *entry_offset;
    const auto data_offset = ranges.read_u32(entry + 0xC);
    if (!data_offset) return note(state, log, fmt::format("part {} entry of model {:#x} unreadable", k, *model));
    const uint32_t data = *model + *data_offset;
    // An unreadable frame count becomes -1, which takes the static path.
    const int32_t frame_count = ranges.read_i32(*model + 0x10).value_or(-1);
    const auto clock = r.link<int32_t>(kClockLink);
    const auto game_offset = r.link<int32_t>(kAnimOffsetLink);
    if (!clock || !game_offset) return note(state, log, "animation clock unreadable");
    FixedMatrix p{};
    Affine part_float{};
    int32_t replica_offset = frame_count;
    std::string source;
    // The clock acts as a 16.16 fraction: a frame count of 10 with a clock of 32768 gives frame 5.
    const int32_t f = frame_count >= 0 ? sar(wmul(frame_count, *clock), 16) : -1;
    if (frame_count >= 0 && f >= 0) {
        source = "anim";
        std::array<int16_t, 12> words;
        // Frames lie 48 bytes apart after data + 0x1C. The first 12 int16 words of a frame are
        // taken as a full matrix, translation included.
        if (!ranges.read(data + 0x1C + 48u * static_cast<uint32_t>(f), std::as_writable_bytes(std::span(words)))) {
            return note(state, log, fmt::format("animation frame {} of model {:#x} unreadable", f, *model));
        }
        for (int i = 0; i < 12; ++i) p[i] = words[i];
        part_float = affine_from_game_matrix(p);
        replica_offset = wmul(48, f);
    } else {
        // replica_offset stays the frame count itself when that count is negative. With a count of
        // zero or more but a negative f, it is 48·f, as in the animated path.
        if (frame_count >= 0) replica_offset = wmul(48, f);
        source = instance ? "instance" : "model";
        // Instances keep a 32-byte transform per part in the object at 0x48; other objects read it
        // from the model data at +4. The six words are three angles, then a translation.
        const uint32_t at = instance ? object + 0x48 + 32 * k : data + 4;
        std::array<int32_t, 6> words;
        if (!ranges.read(at, std::as_writable_bytes(std::span(words)))) {
            return note(state, log, fmt::format("part {} transform of model {:#x} unreadable", k, *model));
        }
        const auto part_r = fixed_rotation(state.sine, words[0], words[1], words[2]);
        if (!part_r) return note(state, log, fmt::format("part angles {} outside the sine table", bracketed3({words[0], words[1], words[2]})));
        p = *part_r;
        for (int i = 0; i < 3; ++i) p[9 + i] = words[3 + i];
        // The float part is built from the same raw angle and translation words as the replica.
        part_float = float_rotation(words[0], words[1], words[2]);
        for (int i = 0; i < 3; ++i) part_float[9 + i] = words[3 + i];
    }
    // 9. The replica and the engine's matrix.
    const FixedMatrix t = fixed_compose(o, p);
    // c adds the view on top of t. The overflow flag computed next marks calls where either
    // composition's exact sums left 32 bits; the wrapped values are still the ones compared.
    const FixedMatrix c = fixed_compose(v, t);
    std::array<int32_t, 12> engine{};
    // The engine's matrix is twelve int32 words at offset 280 of the part record, compared word by
    // word with c.
    if (!ranges.read(*part_record + 280, std::as_writable_bytes(std::span(engine)))) return note(state, log, "part record unreadable");
    // 10. Float transforms.
    const std::array<double, 3> obj_pos{double(obj[2]), double(obj[3]), double(obj[4])};
    // The float chain uses the absolute object position and the camera position in
    // view_from_angles, not the relative translation of the replica.
    const Affine m = model_affine(obj_pos, {double(angles[0]), double(angles[1]), double(angles[2])}, part_float);
    const Affine vf = view_from_angles({double(cam[3]), double(cam[4]), double(cam[5])}, {double(cam[0]), double(cam[1]), double(cam[2])});
    const Affine fv = affine_compose(vf, m);
    // exact converts the replica's own fixed matrices and composes them in double. The buckets use
    // it to measure pe - pf and rv.single - pe separately.
    const Affine exact = affine_compose(affine_from_game_matrix(v), affine_compose(affine_from_game_matrix(o), affine_from_game_matrix(p)));
    // 11. Overflow.
    const bool overflow = fixed_product_overflows(o, p) || fixed_product_overflows(v, t);
    // 12. View constants.
    const auto cx16 = r.link<int32_t>(mirror ? kCentreXMirrorLink : kCentreXMainLink);
    const auto cy = r.link<int32_t>(kCentreYLink);
    const auto width = r.link<int32_t>(kWidthLink), height = r.link<int32_t>(kHeightLink);
    const auto x_table = r.link<uint32_t>(kXTablePointerLink);
    const auto y_table = r.at(kYTableLink);
    const auto x_off = r.link<int32_t>(kXOffsetLink), y_off = r.link<int32_t>(kYOffsetLink);
    const auto far_distance = r.link<int32_t>(kFarLink);
    if (!cx16 || !cy || !width || !height || !x_table || !y_table || !x_off || !y_off || !far_distance) {
        return note(state, log, "view constants unreadable");
    }
    // The centre x word is 16.16 and becomes pixels here.
    const double cx = *cx16 / 65536.0;
    const auto xt10 = ranges.read_f32(*x_table + 40), xt12 = ranges.read_f32(*x_table + 48);
    const auto yt10 = ranges.read_f32(*y_table + 40), yt12 = ranges.read_f32(*y_table + 48);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A linear fit through table entries 10 and 12: step is half their difference and base is
    // entry 10 minus ten steps. Entries 5.0 and 6.0 give step 0.5 and base 0.0. An unreadable
    // entry gives NaN, which spreads to every glide figure.
    const double xstep = xt10 && xt12 ? (double{*xt12} - *xt10) * 0.5 : nan;
    const double xbase = xt10 ? *xt10 - 10 * xstep : nan;
    const double ystep = yt10 && yt12 ? (double{*yt12} - *yt10) * 0.5 : nan;
    const double ybase = yt10 ? *yt10 - 10 * ystep : nan;
    // 13. Camera line.
    if (state.camera_frame[mirror] != n) {
        // One camera line per frame for each side, main and mirror, indexed by the mirror flag;
        // the far value is printed negated.
        state.camera_frame[mirror] = n;
        if (log.enabled(sink::Info)) {
            bool matches = true;
            for (int i = 0; i < 9; ++i) matches = matches && cam[6 + i] == v[i];
            const auto xlink = ranges.view().host_to_link(*x_table).value_or(*x_table);
            log.write(sink::Info,
                      fmt::format("transforms check frame {} {} ({}): camera {:#x} angles {} pos {}, stored transpose {} "
                                  "the angles' ({}); view {} x {}, centre {} cy {}, x table {:#x} (glide x = {:.3f} + "
                                  "{:.4f} i, i = {} + grid x), y table glide y = {:.3f} + {:.4f} i (i = {} + grid y); far {}",
                                  n, mirror ? "mirror" : "main",
                                  fmt::format("{}, {}", view_slot_text(r, 0), view_slot_text(r, 2)), *camera,
                                  bracketed3({cam[0], cam[1], cam[2]}), bracketed3({cam[3], cam[4], cam[5]}),
                                  matches ? "matches" : "differs from", list(std::span(cam).subspan(6, 9)), *width,
                                  *height, shortest(cx), *cy, xlink, xbase, xstep, *x_off, ybase, ystep, *y_off, wneg(*far_distance)));
        }
    }
    // 14. Names and kind.
    const std::string scene = instance ? scene_name(r, object) : std::string();
    // Only instances get a scene name. The others keep an empty scene, which kind_of_scene maps to
    // "world".
    const std::string pname = part_name(r, entry);
    const std::string kind = kind_of_scene(scene);
    // 15. Description.
    if (state.described.insert({object, k}).second && state.described.size() < kMaxDescribed && log.enabled(sink::Debug)) {
        log.write(sink::Debug, fmt::format("transforms check: {} {} model {:#x} part {} '{}' ({}) obj angles {} pos {} "
                                           "flags {:#x}, part matrix {}",
                                           kind, scene, *model, k, pname, source, bracketed3(angles),
                                           bracketed3({obj[2], obj[3], obj[4]}), flags, list(p)));
    }
    // 16. Replica differences.
    TransformStats stats;
    stats.parts = 1;
    uint64_t diffs = 0;
    // Up to 14 differences: the twelve matrix words, the model table entry and the animation
    // offset.
    for (int i = 0; i < 12; ++i) diffs += c[i] != engine[i];
    diffs += table_model != *model;
    diffs += replica_offset != *game_offset;
    stats.matrix = diffs;
    if (diffs >= 1 && diffs <= 999 && log.enabled(sink::Debug)) {
        log.write(sink::Debug, fmt::format("transforms check: replica differs for {} {} part {} '{}': engine {} replica {} "
                                           "(model {:#x}/{:#x}, anim {}/{})",
                                           kind, scene, k, pname, list(engine), list(c), *model, table_model,
                                           *game_offset, replica_offset));
    }
    stats.anim = source == "anim";
    stats.billboard = billboard;
    stats.overflow = overflow;
    // The vertices.
    const auto vertex_list = r.link<uint32_t>(kVertexListLink);
    const auto view_vertices = r.at(kViewVerticesLink);
    const auto screen_words = r.at(kScreenWordsLink);
    // CSV rows are written only every 100th frame counted from FIRST: with FIRST 10, frames 10,
    // 110, 210 and so on.
    const bool rows = state.report && (n - state.first) % 100 == 0;
    const int32_t width_v = *width, height_v = *height;
    const double sy_scale = mirror ? 128.0 : 256.0;
    if (!vertex_list || !view_vertices || !screen_words) {
        note(state, log, "vertex list unreadable");
    } else {
        // At most 8192 model vertices of three int16 words, ended by an x word of 0x7FFF. The
        // engine's view vertices (12-byte int32 triples) and screen words (read at a 6-byte
        // stride) share the index i.
        for (uint32_t i = 0; i < 8192; ++i) {
            std::array<int16_t, 3> mv;
            if (!ranges.read(*vertex_list + 6 * i, std::as_writable_bytes(std::span(mv)))) {
                note(state, log, fmt::format("vertex {} of model {:#x} unreadable", i, *model));
                break;
            }
            if (mv[0] == 0x7FFF) break;
            std::array<int32_t, 3> g;
            const auto pg_read = ranges.read_u32(*screen_words + 6 * i);
            if (!pg_read || !ranges.read(*view_vertices + 12 * i, std::as_writable_bytes(std::span(g)))) {
                note(state, log, fmt::format("engine vertex {} unreadable", i));
                break;
            }
            const uint32_t pg = *pg_read;
            ++stats.verts;
            // 1-3. The replica.
            const auto rv = replica_view_vertex(c, mv[0], mv[1], mv[2], mirror);
            const uint32_t rw = replica_screen_word(rv.rounded[0], rv.rounded[1], rv.rounded[2], *cx16, *cy, mirror);
            // view counts vertices whose rounded replica differs in any coordinate; packed counts
            // screen words that differ.
            stats.view += rv.rounded != g;
            stats.packed += rw != pg;
            // 4-5. Float and exact views.
            const std::array<double, 3> mp{double(mv[0]), double(mv[1]), double(mv[2])};
            auto pf = affine_apply(fv, mp);
            auto pe = affine_apply(exact, mp);
            // The float views are mirrored like the replica, so each is compared with the engine
            // on the same side.
            if (mirror) {
                pf[0] = -pf[0];
                pe[0] = -pe[0];
            }
            const double dx = pf[0] - g[0], dy = pf[1] - g[1], dz = pf[2] - g[2];
            const double dmax = max_abs3(dx, dy, dz);
            feed_max(stats.float_max, dmax);
            stats.float_sum_sq += dx * dx + dy * dy + dz * dz;
            // 6. Eye distance.
            const double eye = 128.0 - g[2];
            // eye is 128 - z, so a vertex in front (z at most 0) has eye of at least 128. z =
            // -2000 gives 2128, bucket 1. Vertices with eye below 128 skip the buckets.
            const int b = eye < 1000 ? 0 : eye < 4000 ? 1 : eye < 16000 ? 2 : 3;
            if (eye >= 128) {
                ++stats.bucket_vertices[b];
                feed_max(stats.buckets[b][0], dmax);
                feed_max(stats.buckets[b][1], max_abs3(pe[0] - pf[0], pe[1] - pf[1], pe[2] - pf[2]));
                feed_max(stats.buckets[b][2], max_abs3(rv.single[0] - pe[0], rv.single[1] - pe[1], rv.single[2] - pe[2]));
            }
            ReportRow row;
            double sx = nan, sy = nan;
            int32_t gx = 0, gy = 0;
            bool glide = false;
            double tx = nan, ty = nan, fgx = nan, fgy = nan;
            // 7. Side.
            const bool unprojected = pg == kUnprojected;
            bool visible = false;
            // Five cases. Float behind with a projected engine word, or float in front with an
            // unprojected word and engine z > 0, count as behind. Both z at most 0 with an
            // unprojected word counts as a projection overflow. Float behind with an unprojected
            // word counts nothing. The rest, float in front and projected, are visible.
            if ((pf[2] > 0 && !unprojected) || (pf[2] <= 0 && unprojected && g[2] > 0)) {
                ++stats.behind;
                feed_max(stats.z_max, std::max(std::abs(pf[2]), std::abs(double(g[2]))));
            } else if (pf[2] <= 0 && unprojected && g[2] <= 0) {
                ++stats.projection_overflows;
            } else if (!(pf[2] > 0 && unprojected)) {
                visible = true;
            }
            if (visible) {
                // 8. Visible.
                ++stats.visible;
                feed_max(stats.rel, dmax / eye);
                // The float view (10, 0, 0) gives sx = 2560 / -128 + cx = cx - 20, the same -20
                // pixels as the replica's screen word at z = 0.
                sx = pf[0] * 256.0 / (pf[2] - 128.0) + cx;
                sy = pf[1] * sy_scale / (pf[2] - 128.0) + *cy;
                // The engine pixel comes from the high and low halves of its screen word, each
                // sign-extended. The errors below are measured from that pixel's centre, hence the
                // 0.5.
                gx = static_cast<int32_t>(pg) >> 16;
                gy = static_cast<int16_t>(pg & 0xFFFF);
                const double ex = sx - gx - 0.5, ey = sy - gy - 0.5;
                const double emax = std::max(std::abs(ex), std::abs(ey));
                // x must lie in [0, width) and y in [0, height], with height included.
                if (gx >= 0 && gx < width_v && gy >= 0 && gy <= height_v) {
                    // 9. On screen.
                    ++stats.on_screen;
                    feed_max(stats.screen_max, emax);
                    stats.screen_sum_sq += ex * ex + ey * ey;
                    stats.in_cell += std::abs(ex) <= 0.5 && std::abs(ey) <= 0.5;
                    feed_max(stats.buckets[b][3], emax);
                    if (g[2] <= 0) {
                        // Running the engine's own view vertex through the same projection
                        // separates the view transform's error from the rounding to a pixel.
                        const double qx = g[0] * 256.0 / (g[2] - 128.0) + cx;
                        const double qy = g[1] * sy_scale / (g[2] - 128.0) + *cy;
                        feed_max(stats.transform_max, std::max(std::abs(sx - qx), std::abs(sy - qy)));
                        feed_max(stats.rounding_max, std::max(std::abs(0.5 - (qx - gx)), std::abs(0.5 - (qy - gy))));
                    }
                    // Indices are unsigned, so an offset plus pixel below zero becomes huge and
                    // fails the 2047 bound.
                    const uint32_t xi = static_cast<uint32_t>(wadd(*x_off, gx));
                    const uint32_t yi = static_cast<uint32_t>(wadd(*y_off, gy));
                    if (xi <= 2047 && yi <= 2047) {
                        const auto txr = ranges.read_f32(*x_table + 4 * xi);
                        const auto tyr = ranges.read_f32(*y_table + 4 * yi);
                        if (txr && tyr) {
                            glide = true;
                            tx = *txr;
                            ty = *tyr;
                            // The float screen position goes through the fitted line and is
                            // compared with the table entry plus half a step. x is compared only
                            // when the pixel to the right is still inside the width.
                            fgx = (sx + *x_off) * xstep + xbase;
                            fgy = (sy + *y_off) * ystep + ybase;
                            if (gx + 1 < width_v) feed_max(stats.glide_x_max, std::abs(fgx - tx - xstep / 2));
                            feed_max(stats.glide_y_max, std::abs(fgy - ty - ystep / 2));
                        } else {
                            note(state, log, fmt::format("glide table entry {} or {} unreadable", xi, yi));
                        }
                    }
                } else {
                    // 10. Off screen.
                    feed_max(stats.off_screen_max, emax);
                }
            }
            // 11. The report row.
            if (rows) {
                // The row is written whether or not the vertex was visible. Without a glide
                // sample, the float grid and glide fields are NaN.
                row.frame = n;
                row.mirror = mirror;
                row.kind = kind;
                row.scene = scene;
                row.model = *model;
                row.part = k;
                row.part_name = pname;
                row.vertex = i;
                row.m = mv;
                row.e = g;
                row.r = rv.rounded;
                row.f = pf;
                // The replica word is split into its two signed 16-bit halves, the same split as
                // the engine pixel above.
                row.rpx = static_cast<int16_t>(rw >> 16);
                row.rpy = static_cast<int16_t>(rw & 0xFFFF);
                if (glide) {
                    row.epx = gx;
                    row.epy = gy;
                    row.fgridx = sx;
                    row.fgridy = sy;
                    row.glide_x = tx;
                    row.glide_y = ty;
                    row.fglide_x = fgx;
                    row.fglide_y = fgy;
                } else {
                    row.fgridx = row.fgridy = row.glide_x = row.glide_y = row.fglide_x = row.fglide_y = nan;
                }
                state.report->write(format_row(row));
            }
        }
    }
    // 17. The part's statistics.
    add_stats(state.frame[stats_label(mirror, kind, k)], stats);
}

}  // namespace qv::transforms
