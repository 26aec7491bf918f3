/*
 * Interpolates the picture between game steps. capture_step reads the camera view structure and
 * object table into a pending snapshot after each step. run_frame shifts that snapshot into the
 * current step, keeping the old one as the previous step. Unless the gap is too long or the camera
 * cut, it copies guest memory (watched regions) and the host Glide state. It then draws in-between
 * frames: interpolated poses go into guest memory, the game's view set-up and world draw run
 * again, and the recorded Glide commands are replayed and presented. Finally it restores memory
 * and host state. Process-wide atomics hold the enable flag, FPS cap, in-between flag and
 * callbacks; per-machine state is created lazily by state().
 */
#include "glide/interp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "glide/pacing.hpp"
#include "guest/env.hpp"
#include "guest/guest.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/runtime.hpp"
#include "hardware/events.hpp"
#include "clock.hpp"
#include "memory.hpp"

namespace qv::interp {

namespace {

// Nonzero turns interpolation on; while it is zero, capture_step clears both step states and the
// pending snapshot, so run_frame never draws in between.
std::atomic<uint8_t> g_enabled{0};
// Zero means no cap: run_frame then drops its present schedule and paces only by the next step's
// due time.
std::atomic<uint32_t> g_fps_cap{0};
// Nonzero only while draw_between runs, so mark_view_setup can tell the game's own set-up calls
// from the re-runs made for in-between frames.
std::atomic<uint8_t> g_between{0};
// Called by run_frame with false once memory has been copied and before any in-between frame, and
// with true after everything is restored.
std::atomic<StepObserver> g_observer{nullptr};
// Called by run_frame only when the widescreen offset differs from the one last applied.
std::atomic<WidescreenApply> g_widescreen_apply{nullptr};

// Granularity of the page copies and of the rounding of DOS memory spans to whole pages.
constexpr uint32_t kPage = 0x1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
float milliseconds(Clock::duration d) { return static_cast<float>(seconds(d) * 1000.0); }

uint32_t read32(uint32_t address) { return mem::load<uint32_t>(address); }
// Turns an address in the image's link layout into the host address the image was loaded at.
uint32_t link(const runtime::Machine& machine, uint32_t address) {
    return mem::link_to_host(machine.image.link_map, address);
}

// An unreadable view gives nullopt, so capture_step and run_frame skip the step or the mirror
// rather than reading a partial structure.
std::optional<ViewStruct> read_view(uint32_t address) {
    ViewStruct v{};
    if (!mem::read_bytes(address, std::span(reinterpret_cast<uint8_t*>(v.data()), sizeof v))) return std::nullopt;
    return v;
}
// Writes unchecked; its callers pass only view addresses at or above 0x10000 that were read
// successfully before.
void write_view(uint32_t address, const ViewStruct& v) { std::memcpy(mem::guest_ptr<void>(address), v.data(), sizeof v); }

// Position lerp: the difference in integers, the rest in f32.
int32_t lerp_int(int32_t p, int32_t c, float t) {
    // The difference is taken in 64 bits so extreme endpoints cannot overflow; e.g. p=10, c=20,
    // t=0.25 gives 12.5, which rounds away from zero to 13.
    const auto d = static_cast<float>(int64_t{c} - int64_t{p});
    return round_saturate(static_cast<float>(p) + d * t);
}
int32_t lerp_angle(int32_t p, int32_t c, float t) {
    // Angles live on a 2048-unit circle and move the short way round; e.g. p=2040, c=8, t=0.5: the
    // difference is 16, half is 8, and 2048 masked with 0x7FF gives 0.
    const int32_t d = angle_difference(p, c);
    return static_cast<int32_t>(static_cast<uint32_t>(p + round_saturate(static_cast<float>(d) * t)) & 0x7FFu);
}

// The first three words are angles and the next three the position, widened to double without
// rounding.
Pose pose_of(const ViewStruct& v) {
    return {double(v[0]), double(v[1]), double(v[2]), double(v[3]), double(v[4]), double(v[5])};
}
// Double-precision version of the camera lerp for the native renderer: angles take the short way
// round and are kept in [0, 2048), positions are not rounded. E.g. p=2000, c=48, t=0.5: d=96, and
// 2000+48=2048 wraps to 0.
Pose lerp_pose(const Pose& p, double t, const Pose& c) {
    Pose out{};
    for (int i = 0; i < 3; ++i) {
        double d = std::fmod(c[i] - p[i], 2048.0);
        if (d < 0) d += 2048.0;
        if (d > 1024.0) d -= 2048.0;
        double r = std::fmod(d * t + p[i], 2048.0);
        if (r < 0) r += 2048.0;
        out[i] = r;
    }
    // Positions are plain linear blends, so fractions of a unit survive here though the guest view
    // holds whole units.
    for (int i = 3; i < 6; ++i) out[i] = p[i] + (c[i] - p[i]) * t;
    return out;
}

void present(runtime::Machine& machine) {
    // Without a Glide state there is nothing to present and the call does nothing.
    if (machine.glide) machine.glide->backend->end_frame(0);
}

}  // namespace

InterpState& state(runtime::Machine& machine) {
    // Created on first use, so every caller that goes through here finds a state.
    if (!machine.interp) machine.interp = std::make_unique<InterpState>();
    return *machine.interp;
}

void set_enabled(uint8_t on) { g_enabled.store(on, std::memory_order_relaxed); }
bool enabled() { return g_enabled.load(std::memory_order_relaxed) != 0; }
void set_fps_cap(uint32_t fps) { g_fps_cap.store(fps, std::memory_order_relaxed); }
uint32_t fps_cap() { return g_fps_cap.load(std::memory_order_relaxed); }
bool drawing_between() { return g_between.load(std::memory_order_relaxed) != 0; }

// Rounds halves away from zero (2.5 to 3, -2.5 to -3), maps NaN to 0 and clamps to the int32 range
// instead of overflowing on the cast.
int32_t round_saturate(double value) {
    if (std::isnan(value)) return 0;
    const double r = value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5);
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// Gives the short way from p to c on the 2048 circle, in (-1024, 1024]; e.g. p=100, c=1200: 1100
// exceeds 1024, so -948; exactly 1024 stays 1024.
int32_t angle_difference(int32_t p, int32_t c) {
    int64_t d = (int64_t{c} - int64_t{p}) % 2048;
    if (d < 0) d += 2048;
    if (d > 1024) d -= 2048;
    return static_cast<int32_t>(d);
}

// Words 6 to 14 are the three rows of the view's rotation in units of 1/16384, so a row dot
// product divided by 16384 squared (268435456) is the cosine between the old and new row.
bool camera_cut(const ViewStruct& a, const ViewStruct& b) {
    for (int row = 0; row < 3; ++row) {
        int64_t dot = 0;
        for (int k = 0; k < 3; ++k) dot += int64_t{a[6 + 3 * row + k]} * int64_t{b[6 + 3 * row + k]};
        // Any row turning so far that its cosine falls under 0.9 counts as a cut, and the step is
        // presented without in-between frames.
        if (static_cast<double>(dot) * (1.0 / 268435456.0) < 0.9) return true;
    }
    double d2 = 0;
    for (int k = 3; k < 6; ++k) {
        const double d = double(a[k]) - double(b[k]);
        d2 += d * d;
    }
    // A jump of more than 3000 units in position is a cut too; 3000 along one axis is not, 3001
    // is.
    return std::sqrt(d2) > 3000.0;
}

ViewStruct lerp_camera(const ViewStruct& p, float t, const ViewStruct& c) {
    // Starting from c keeps every word not written below at its value in the current step.
    ViewStruct out = c;
    for (int i = 0; i < 3; ++i) out[i] = lerp_angle(p[i], c[i], t);
    for (int i = 3; i < 6; ++i) out[i] = lerp_int(p[i], c[i], t);
    // Each row is blended in float from the 1/16384 fixed point; a blend of two rotations is
    // generally not orthonormal, hence the Gram-Schmidt pass below.
    std::array<std::array<float, 3>, 3> rows{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            const float pv = static_cast<float>(p[6 + 3 * r + k]) / 16384.0f;
            const float cv = static_cast<float>(c[6 + 3 * r + k]) / 16384.0f;
            rows[r][k] = pv + (cv - pv) * t;
        }
    }
    auto dot = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    auto normalise = [&](std::array<float, 3>& v) {
        // The 1e-6 floor avoids a division by zero when a blended row cancels to nothing.
        const float len = std::max(std::sqrt(dot(v, v)), 1e-6f);
        for (auto& x : v) x /= len;
    };
    normalise(rows[0]);
    for (int r = 1; r < 3; ++r) {
        // Each later row loses its components along the rows before it, then is normalised, so the
        // three rows end orthonormal.
        for (int q = 0; q < r; ++q) {
            const float d = dot(rows[r], rows[q]);
            for (int k = 0; k < 3; ++k) rows[r][k] -= d * rows[q][k];
        }
        normalise(rows[r]);
    }
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int32_t v = round_saturate(rows[r][k] * 16384.0f);
            out[6 + 3 * r + k] = v;
            // The same matrix is stored again from word 18 in transposed order, so both copies
            // always agree.
            out[18 + 3 * k + r] = v;
        }
    }
    return out;
}

// Only objects found in both steps at the same address are returned; an object that is new, gone
// or has jumped is left out, so draw_between leaves its current pose in guest memory.
std::vector<ObjectPose> lerp_objects(std::span<const ObjectPose> p, float t, std::span<const ObjectPose> c) {
    // The previous step's objects by address (sorted, searched by halving).
    std::vector<std::pair<uint32_t, const ObjectPose*>> before;
    before.reserve(p.size());
    for (const auto& o : p) before.emplace_back(o.address, &o);
    // Stable sort: with duplicate addresses, lower_bound finds the one that came first in the
    // previous step.
    std::ranges::stable_sort(before, {}, &std::pair<uint32_t, const ObjectPose*>::first);
    std::vector<ObjectPose> out;
    out.reserve(c.size());
    for (const auto& cur : c) {
        const auto it = std::ranges::lower_bound(before, cur.address, {}, &std::pair<uint32_t, const ObjectPose*>::first);
        if (it == before.end() || it->first != cur.address) continue;
        const ObjectPose& prev = *it->second;
        bool jumped = false;
        for (int k = 0; k < 3; ++k) {
            // A move of 4001 or more units on any axis within one step is treated as a teleport
            // and not blended.
            if (std::llabs(int64_t{cur.position[k]} - int64_t{prev.position[k]}) >= 4001) jumped = true;
        }
        if (jumped) continue;
        ObjectPose o = cur;
        for (int k = 0; k < 3; ++k) {
            o.position[k] = lerp_int(prev.position[k], cur.position[k], t);
            o.angles[k] = lerp_angle(prev.angles[k], cur.angles[k], t);
        }
        const int32_t ps = prev.smoke, cs = cur.smoke;
        // Smoke is blended only while it is non-negative, does not shrink, stays below 0x80000 and
        // grows by at most 0xFFFF; e.g. 100 to 300 at t=0.5 gives 200, while 300 to 100 keeps 100.
        o.smoke = (ps >= 0 && ps <= cs && ps < 0x80000 && cs < 0x80000 && cs - ps <= 0xFFFF) ? lerp_int(ps, cs, t)
                                                                                             : cs;
        out.push_back(o);
    }
    return out;
}

// The same choices as interpolate for the mirror, but in double precision; with no mirror in the
// current step, mirror_flag keeps its default.
ViewPoses lerp_view_poses(const StepState& p, float t, const StepState& c) {
    ViewPoses out;
    out.t = t;
    if (p.mirror_flag == 1 && c.mirror_flag == 1 && !camera_cut(p.mirror, c.mirror)) {
        out.mirror_flag = 1;
        out.mirror = lerp_pose(pose_of(p.mirror), t, pose_of(c.mirror));
    } else if (c.mirror_flag == 1) {
        out.mirror_flag = 1;
        out.mirror = pose_of(c.mirror);
    }
    out.main = lerp_pose(pose_of(p.main), t, pose_of(c.main));
    return out;
}

// Walks the table's fixed-size entries until one cannot be read or its word at offset 24 is -1.
// Each entry holds a 12-byte name at offset 0 and the object's address at offset 12. Addresses
// under 0x10000 and unreadable objects are skipped.
std::vector<ObjectPose> read_objects(uint32_t table) {
    std::vector<ObjectPose> out;
    for (uint32_t i = 0; i < kObjectEntryMax; ++i) {
        std::array<uint8_t, kObjectEntrySize> entry{};
        if (!mem::read_bytes(table + i * kObjectEntrySize, entry)) break;
        int32_t end = 0;
        std::memcpy(&end, entry.data() + 24, 4);
        if (end == -1) break;
        uint32_t address = 0;
        std::memcpy(&address, entry.data() + 12, 4);
        if (address < 0x10000) continue;
        std::array<int32_t, 8> words{};
        if (!mem::read_bytes(address, std::span(reinterpret_cast<uint8_t*>(words.data()), 32))) continue;
        const std::string_view name(reinterpret_cast<const char*>(entry.data()), 12);
        const bool smoke = name.starts_with("asmoke") || name.starts_with("a2smok");
        ObjectPose o;
        o.address = address;
        // Words 2 to 7 (offset 8 onward) are what draw_between writes back at address+8, so read
        // and write cover the same bytes.
        o.position = {words[2], words[3], words[4]};
        o.angles = {words[5], words[6], words[7]};
        // Only objects whose names start with one of the two smoke prefixes get a smoke value,
        // read from offset 32.
        if (smoke) {
            int32_t s = 0;
            if (mem::read_bytes(address + 32, std::span(reinterpret_cast<uint8_t*>(&s), 4))) o.smoke = s;
        }
        out.push_back(o);
    }
    return out;
}

std::vector<uint32_t> written_pages(uint32_t base, uint32_t size) {
    // A size of zero still asks for one byte, and a failed query gives an empty list.
    auto pages = platform::written_pages(base, size == 0 ? 1 : size, true);
    if (!pages) return {};
    return std::move(*pages);
}

// Keeps one copy per region base. A region that is no longer listed with the same size, identity
// and mode is dropped first. Listed regions that are new, non-empty and accessible are then copied
// whole.
void watch_add(WatchedRegions& set, std::span<const WatchRegion> regions) {
    // A region that is gone from the list (freed, or resized, since the last step) is dropped
    // before anything reads it; one whose block changed is taken anew below.
    std::erase_if(set.regions, [&](const auto& kv) {
        return std::ranges::find_if(regions, [&](const WatchRegion& r) {
                   return r.base == kv.first && r.size == kv.second.size && r.identity == kv.second.identity &&
                          r.compared == kv.second.compared;
               }) == regions.end();
    });
    for (const auto& r : regions) {
        // An existing base is not taken again, so an unchanged region keeps its copy and watch
        // state across steps.
        if (set.regions.contains(r.base) || r.size == 0) continue;
        if (!platform::range_is_accessible(r.base, r.size)) continue;
        WatchedRegion w;
        w.size = r.size;
        w.identity = r.identity;
        w.compared = r.compared;
        w.copy.assign(mem::guest_ptr<const uint8_t>(r.base), mem::guest_ptr<const uint8_t>(r.base) + r.size);
        // Resetting the watch right after the full copy means the written-page list from then on
        // covers exactly the pages the copy may be out of date for.
        if (!r.compared) (void)platform::reset_written_pages(r.base, r.size);
        set.regions.emplace(r.base, std::move(w));
    }
}

namespace {
// A region without a write watch: the copy takes all of it; a restore puts back the pages that
// differ from it.
uint64_t copy_compared(uint32_t base, WatchedRegion& r, bool to_guest) {
    uint8_t* guest = mem::guest_ptr<uint8_t>(base);
    if (!to_guest) {
        std::memcpy(r.copy.data(), guest, r.size);
        return 0;
    }
    uint64_t count = 0;
    for (uint32_t offset = 0; offset < r.size; offset += kPage) {
        const uint32_t n = std::min<uint32_t>(kPage, r.size - offset);
        if (std::memcmp(guest + offset, r.copy.data() + offset, n) == 0) continue;
        std::memcpy(guest + offset, r.copy.data() + offset, n);
        ++count;
    }
    return count;
}

// Copies the written pages between guest memory and the kept copies; a region whose write
// watch can no longer be read (freed meanwhile) is dropped without touching its memory.
uint64_t copy_written(WatchedRegions& set, bool to_guest) {
    uint64_t count = 0;
    for (auto it = set.regions.begin(); it != set.regions.end();) {
        const uint32_t base = it->first;
        auto& r = it->second;
        if (r.compared) {
            // Compared regions are checked for access before each use because their memory can
            // vanish between steps.
            if (!platform::range_is_accessible(base, r.size, true)) {
                it = set.regions.erase(it);
                continue;
            }
            count += copy_compared(base, r, to_guest);
            ++it;
            continue;
        }
        auto pages = platform::written_pages(base, r.size, true);
        if (!pages) {
            it = set.regions.erase(it);
            continue;
        }
        for (const uint32_t page : *pages) {
            const uint32_t offset = page - base;
            // The last page of a region that ends mid-page copies only the bytes inside the
            // region.
            const uint32_t n = std::min<uint32_t>(kPage, r.size - offset);
            uint8_t* guest = mem::guest_ptr<uint8_t>(page);
            if (to_guest) {
                std::memcpy(guest, r.copy.data() + offset, n);
                // The watch starts again from the restored bytes: a compare-based watch would
                // otherwise miss a later write that gives the page the bytes it held before.
                (void)platform::reset_written_pages(page, n);
            } else {
                std::memcpy(r.copy.data() + offset, guest, n);
            }
            ++count;
        }
        ++it;
    }
    return count;
}

// A block of memory this runtime handed out, with its identity (0 when unknown).
WatchRegion block_region(uint32_t base, uint32_t size) {
    const auto info = mem::block_info(base);
    return WatchRegion{base, size, info ? info->serial : 0, false};
}
}  // namespace

// Brings the copies up to date with the pages the game wrote during its step; run_frame calls it
// before drawing any in-between frame.
void watch_refresh(WatchedRegions& set) { (void)copy_written(set, false); }
// Returns the number of pages written back, which run_frame and restore_all add to the totals.
uint64_t watch_restore(WatchedRegions& set) { return copy_written(set, true); }

// Lists the regions in a fixed order: the image, then the DPMI blocks by base, then the other
// guest blocks the machine owns, then DOS blocks placed elsewhere, then the whole-page spans of
// real DOS memory.
std::vector<WatchRegion> watch_list(const runtime::Machine& machine) {
    std::vector<WatchRegion> list;
    if (machine.image.span != 0) list.push_back(block_region(machine.image.base, machine.image.span));
    std::vector<WatchRegion> blocks;
    for (const auto& [handle, block] : machine.dpmi.blocks) blocks.push_back(block_region(block.address, block.size));
    std::ranges::sort(blocks, {}, &WatchRegion::base);
    list.insert(list.end(), blocks.begin(), blocks.end());
    // The guest blocks the system allocated for the game.
    blocks.clear();
    for (const uint32_t start : machine.owned_blocks) {
        // The image was already listed first, so its block is not listed a second time.
        if (start == machine.image.base) continue;
        if (const auto info = mem::block_info(start); info && info->guest) {
            blocks.push_back(WatchRegion{start, info->size, info->serial, false});
        }
    }
    std::ranges::sort(blocks, {}, &WatchRegion::base);
    list.insert(list.end(), blocks.begin(), blocks.end());
    // DOS conventional memory: blocks of their own (virtual DOS memory, the BIOS data area), and
    // the launcher's reservation at 0xC0000 (real DOS memory, without a write watch) as the
    // whole pages its blocks cover.
    blocks.clear();
    std::vector<std::pair<uint32_t, uint32_t>> real;  // [start, end) of whole pages
    for (const auto& [segment, block] : machine.conv.segments) {
        const auto [host, size] = block;
        if (size == 0) continue;
        // A segment whose host address is not segment times 16 lives in a block of its own and is
        // watched like any other block.
        if (host != uint32_t{segment} * 16) {
            blocks.push_back(block_region(host, size));
            continue;
        }
        const uint32_t first = host & ~(kPage - 1);
        // Rounded out to whole pages in 64 bits, so a span ending near 4 GiB cannot wrap; e.g.
        // host 0xC0000 with size 0x1800 becomes [0xC0000, 0xC2000).
        const uint32_t end = static_cast<uint32_t>((uint64_t{host} + size + kPage - 1) & ~uint64_t{kPage - 1});
        real.emplace_back(first, end);
    }
    std::ranges::sort(blocks, {}, &WatchRegion::base);
    list.insert(list.end(), blocks.begin(), blocks.end());
    std::ranges::sort(real);
    std::vector<std::pair<uint32_t, uint32_t>> joined;
    for (const auto& span : real) {
        // Spans that touch or overlap merge; e.g. [0xC0000, 0xC2000) and [0xC2000, 0xC3000) become
        // [0xC0000, 0xC3000).
        if (!joined.empty() && span.first <= joined.back().second) {
            joined.back().second = std::max(joined.back().second, span.second);
        } else {
            joined.push_back(span);
        }
    }
    // These spans get identity 0 and compared=true, so copy_written handles them by comparing
    // pages instead of by write watch.
    for (const auto& [first, end] : joined) list.push_back(WatchRegion{first, end - first, 0, true});
    return list;
}

// Must run after the game's step so the snapshot holds that step's camera and objects; run_frame
// consumes it.
void capture_step(runtime::Machine& machine) {
    auto& st = state(machine);
    if (!enabled()) {
        st.previous = StepState{};
        st.current = StepState{};
        st.pending.reset();
        return;
    }
    const uint32_t p = read32(link(machine, kCurrentViewLink));
    // With no view pointer yet, or an unreadable view, any earlier pending snapshot is left as it
    // was.
    if (p < 0x10000) return;
    const auto view = read_view(p);
    if (!view) return;
    // Kept so draw_between can point the game at this same view structure and overwrite it.
    st.captured_view = p;
    st.pending = InterpState::Pending{*view, read_objects(link(machine, kObjectTableLink))};
}

void frame_start_checks(runtime::Machine& machine) {
    auto& st = state(machine);
    // Logs the guest x87 control word only when it differs from the one seen at the previous frame
    // start.
    const uint16_t word = guest::read_control_word();
    const uint16_t old = std::exchange(st.last_control_word, word);
    if (old != word && log::enabled(log::Info)) log::info("guest x87 control word at frame start: {:#06x}", word);

    // QV_OBJLOG: the positions and angles of the racing cars at every frame start.
    static std::once_flag once;
    static std::unique_ptr<env::TraceFile> file;
    // The variable is read and the file opened only on the first call; later changes to the
    // environment have no effect.
    std::call_once(once, [] {
        if (const auto path = env::read("QV_OBJLOG")) file = env::TraceFile::create(*path);
    });
    if (!file) return;
    // Each line is the frame counter, then six words (position and angles) for each car entry
    // whose name starts with auto1 to auto4.
    const uint64_t frame = machine.glide ? machine.glide->frame_counter : 0;
    std::string line = fmt::format("{} ", frame);
    bool first = true;
    const uint32_t table = link(machine, kObjectTableLink);
    for (uint32_t i = 0; i < kObjectEntryMax; ++i) {
        std::array<uint8_t, kObjectEntrySize> entry{};
        if (!mem::read_bytes(table + i * kObjectEntrySize, entry)) break;
        int32_t end = 0;
        std::memcpy(&end, entry.data() + 24, 4);
        if (end == -1) break;
        const std::string_view name(reinterpret_cast<const char*>(entry.data()), 12);
        if (!(name.starts_with("auto1") || name.starts_with("auto2") || name.starts_with("auto3") ||
              name.starts_with("auto4"))) {
            continue;
        }
        uint32_t address = 0;
        std::memcpy(&address, entry.data() + 12, 4);
        std::array<int32_t, 8> w{};
        if (!mem::read_bytes(address, std::span(reinterpret_cast<uint8_t*>(w.data()), 32))) continue;
        if (!first) line.push_back(' ');
        first = false;
        line += fmt::format("{},{},{},{},{},{}", w[2], w[3], w[4], w[5], w[6], w[7]);
    }
    line.push_back('\n');
    std::lock_guard lock(file->mutex());
    file->write_locked(line);
}

// In deterministic mode the gap comes from timer ticks of 11931 cycles at 1193182 Hz, about 10 ms
// each; e.g. 3 ticks give 0.03 s. Otherwise it is wall-clock time between step starts.
double step_gap_seconds(const StepState& previous, const StepState& current, bool deterministic) {
    if (deterministic) return static_cast<double>(current.ticks - previous.ticks) * 11931.0 / 1193182.0;
    return seconds(current.start - previous.start);
}

// run_frame takes this stamp as the current step's start and clears it, so each stamp is used
// once.
void stamp_frame_start(runtime::Machine& machine) {
    auto& st = state(machine);
    st.frame_start = Clock::now();
    st.frame_start_ticks = runtime::tick_count.load(std::memory_order_relaxed);
}

// When the schedule is more than two periods behind, it restarts one period from now instead of
// presenting a burst; e.g. slot 0, period 10 ms: at 25 ms the next is 35 ms, at 15 ms it is 10 ms.
Clock::time_point next_present_slot(Clock::time_point slot, Clock::duration period, Clock::time_point now) {
    return slot + 2 * period < now ? now + period : slot + period;
}

// Aims at the moment the frame will appear (elapsed time plus expected draw cost) over the step
// length clamped to 10 to 50 ms; e.g. 5 ms + 3 ms over 20 ms gives 0.4, and the result never
// exceeds 1.
float paced_fraction(double since_current_start, double estimate, double step_span) {
    const double span = std::clamp(step_span, 0.01, 0.05);
    return static_cast<float>(std::min(1.0, (since_current_start + estimate) / span));
}

void set_step_observer(StepObserver observer) { g_observer.store(observer); }

void set_widescreen_apply(WidescreenApply apply) { g_widescreen_apply.store(apply); }

void mark_view_setup(runtime::Machine& machine, const hooks::HookRegs& regs) {
    if (machine.glide) {
        auto& s = *machine.glide;
        // The first set-up call of a captured frame flushes the pending batch and linear frame
        // buffer writes, so the capture list's size marks where the view's commands begin.
        if (s.capture && !s.view_start_mark) {
            glide::flush_batch(s);
            if (s.lfb.written) glide::flush_lfb(s);
            s.view_start_mark = static_cast<uint32_t>(s.capture_list.size());
        }
    }
    // Only the game's own calls count: an in-between frame's re-runs of the main view's and the
    // mirror's set-up must not stand in for the game's mirror set-up.
    if (drawing_between()) return;
    auto& st = state(machine);
    // Overwritten by each of the game's set-up calls in a frame, so the last one wins;
    // draw_between replays these registers for the mirror.
    st.mirror_setup = {regs.eax, regs.edx, regs.ebx, regs.ecx};
    const uint32_t ret = mem::load<uint32_t>(regs.site_esp());
    // Only the call returning to the main set-up site supplies the argument used for the main
    // view's re-run.
    if (mem::host_to_link(machine.image.link_map, ret) == kMainSetupReturnLink) st.main_setup_argument = regs.ebx;
}

// True only when interpolation is on, a 3D view was drawn this frame, and a step snapshot is
// waiting for run_frame.
bool swap_is_paced(runtime::Machine& machine) {
    return enabled() && machine.glide && machine.glide->view3d_drawn && machine.interp && machine.interp->pending;
}

namespace {

// One in-between frame's input: guest view structures in whole units, the blended objects, and
// double-precision poses for the native renderer.
struct Interpolated {
    ViewStruct main{};
    uint32_t mirror_flag = 0;
    ViewStruct mirror{};
    std::vector<ObjectPose> objects;
    ViewPoses poses;
};

Interpolated interpolate(const InterpState& st, float t) {
    Interpolated out;
    out.main = lerp_camera(st.previous.main, t, st.current.main);
    // The mirror is blended only when both steps had one and its camera did not cut; otherwise the
    // current mirror and flag are used unchanged.
    if (st.previous.mirror_flag == 1 && st.current.mirror_flag == 1 &&
        !camera_cut(st.previous.mirror, st.current.mirror)) {
        out.mirror = lerp_camera(st.previous.mirror, t, st.current.mirror);
        out.mirror_flag = 1;
    } else {
        out.mirror = st.current.mirror;
        out.mirror_flag = st.current.mirror_flag;
    }
    out.objects = lerp_objects(st.previous.objects, t, st.current.objects);
    out.poses = lerp_view_poses(st.previous, t, st.current);
    return out;
}

// Puts back guest memory and the host Glide state as the game's step left them.
void restore_all(runtime::Machine& machine, InterpState& st, bool finish) {
    // The totals count every page written back, across all frames.
    st.totals.pages_restored += watch_restore(st.watched);
    if (machine.glide) glide::restore_host_state(*machine.glide, finish);
}

void between(runtime::Machine& machine, InterpState& st, float t) {
    const Interpolated in = interpolate(st, t);
    draw_between(machine, in.main, in.mirror_flag, in.mirror, in.objects, in.poses);
}

}  // namespace

// Called once per game frame. Records the frame's time, turns a pending snapshot into the current
// step, and then draws in-between frames until the next step is due. Guest memory and host Glide
// state end as the game left them.
void run_frame(runtime::Machine& machine) {
    auto& st = state(machine);
    auto& totals = st.totals;
    const auto now = Clock::now();
    const auto stamp = st.frame_start.value_or(now);
    // Without a frame start stamp, the game time measured is zero and the step is stamped with the
    // present moment.
    const uint64_t stamp_ticks = st.frame_start ? st.frame_start_ticks : runtime::tick_count.load();
    st.frame_start.reset();
    const float game_ms = milliseconds(now - stamp);
    totals.game_frame_ms.push_back(game_ms);
    if (game_ms > 15.0f && log::enabled(log::Debug)) {
        uint64_t frame = 0, triangles = 0, downloads = 0;
        if (machine.glide) {
            frame = machine.glide->frame_counter;
            triangles = machine.glide->triangles;
            for (const auto& e : machine.glide->imports) {
                // Counts the texture download imports for the slow-frame log, leaving out the
                // table download.
                if (e.bare_name.starts_with("GRTEXDOWNLOAD") && !e.bare_name.starts_with("GRTEXDOWNLOADTABLE")) {
                    downloads += e.calls;
                }
            }
        }
        log::write(log::Debug, fmt::format("slow game frame {}: {:.1f} ms ({} triangles so far, {} texture downloads "
                                           "so far)",
                                           frame, game_ms, triangles, downloads));
    }
    // Without a new step snapshot nothing is drawn in between and nothing is presented here.
    if (!st.pending) return;
    InterpState::Pending pending = std::move(*st.pending);
    st.pending.reset();

    uint32_t mirror_flag = 0;
    ViewStruct mirror{};
    // The mirror camera is read only when the last frame recorded a view range, which draw_between
    // needs to place the mirror's commands.
    if (machine.glide && machine.glide->last_view_range) {
        const uint32_t q = read32(link(machine, kCameraLinks[2]));
        if (q >= 0x10000) {
            if (const auto v = read_view(q + kCameraViewOffset)) {
                st.mirror_view = q + kCameraViewOffset;
                mirror_flag = 1;
                mirror = *v;
            }
        }
    }
    st.previous = std::move(st.current);
    st.current = StepState{pending.main, stamp, stamp_ticks, std::move(pending.objects), mirror_flag, mirror};

    // The step is presented as it is, with nothing drawn in between, when there is no earlier
    // step, more than 0.1 s passed between steps, or the main camera cut.
    if (!st.previous.is_step() || step_gap_seconds(st.previous, st.current, runtime::is_deterministic()) > 0.1 ||
        camera_cut(st.previous.main, st.current.main)) {
        present(machine);
        return;
    }
    if (const WidescreenApply apply = g_widescreen_apply.load()) {
        // The widescreen word is taken relative to 319, and the callback runs only when that
        // offset changes.
        const int32_t x = int32_t{mem::load<uint16_t>(link(machine, kWidescreenWordLink))} - 319;
        if (x != st.widescreen_applied) {
            apply(machine, x);
            st.widescreen_applied = x;
        }
    }

    const auto sync_start = Clock::now();
    // The copies are taken after the step and before any in-between frame, so restore_all can undo
    // what the re-run game code writes.
    const auto list = watch_list(machine);
    watch_add(st.watched, list);
    watch_refresh(st.watched);
    if (machine.glide) glide::keep_host_state(*machine.glide);
    totals.sync_seconds += seconds(Clock::now() - sync_start);
    const StepObserver observer = g_observer.load();
    if (observer) observer(machine, false);

    const uint32_t n = env::interp_steps();
    // A fixed count of frames per step, with t = i/n; e.g. n=3 draws at 1/3, 2/3 and 1, the last
    // at the current step's pose.
    if (n > 0) {
        for (uint32_t i = 1; i <= n; ++i) {
            between(machine, st, static_cast<float>(i) / static_cast<float>(n));
            const auto p0 = Clock::now();
            present(machine);
            totals.present_seconds += seconds(Clock::now() - p0);
            totals.extra_frames += 1;
        }
    } else {
        const uint32_t cap = fps_cap();
        std::optional<Clock::duration> period;
        if (cap != 0) {
            period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / cap));
        } else {
            st.next_present.reset();
        }
        const double span = seconds(st.current.start - st.previous.start);
        // The next step is expected ticks_per_step times 10 ms after the current one started, less
        // 1.5 ms of margin; e.g. 3 ticks give 28.5 ms.
        const auto due = st.current.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                pacing::ticks_per_step() * 0.01 - 0.0015));
        bool first = true;
        for (;;) {
            auto t_now = Clock::now();
            // With a cap, the loop stops as soon as the step is due. Without one, at least one
            // frame is drawn even when already late.
            if (t_now >= due && (period || !first)) break;
            std::optional<Clock::time_point> slot;
            if (period) {
                if (!st.next_present) st.next_present = t_now;
                slot = *st.next_present;
                if (*slot > t_now) {
                    // A present slot at or after the due time is not waited for; the loop ends
                    // instead.
                    if (*slot >= due) break;
                    // The platform's high-resolution sleep: the standard library's sleeps wake at
                    // the system tick on Windows (15.6 ms unless the timer resolution is raised).
                    static thread_local platform::Sleeper sleeper;
                    sleeper.sleep_for(static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(*slot - t_now).count()));
                    if (Clock::now() >= due) break;
                }
            }
            t_now = Clock::now();
            const double left = t_now >= due ? 0.0 : seconds(due - t_now);
            // The smoothed draw cost, but at least 1 ms, decides whether one more frame fits
            // before the due time.
            const double est = st.draw_cost > 0.001 ? st.draw_cost : 0.001;
            // The first frame is always drawn; later ones only when the estimated cost is below
            // the time left.
            if (!first && est >= left) break;
            between(machine, st, paced_fraction(seconds(Clock::now() - st.current.start), est, span));
            if (machine.glide) {
                const auto w0 = Clock::now();
                // The backend wait never runs past the due time; when it times out, the frame just
                // drawn is not presented and the loop ends.
                const auto timeout = w0 >= due ? Clock::duration::zero() : due - w0;
                const bool ready = machine.glide->backend->wait_ready(timeout);
                const auto waited = Clock::now() - w0;
                totals.wait_seconds += seconds(waited);
                totals.display_wait_ms.push_back(milliseconds(waited));
                if (!ready) {
                    totals.waits_timed_out += 1;
                    break;
                }
                totals.waits_ready += 1;
            }
            const auto p0 = Clock::now();
            present(machine);
            totals.present_seconds += seconds(Clock::now() - p0);
            totals.extra_frames += 1;
            // The schedule advances from the slot that was waited for, not from the present's
            // finish, unless it has fallen behind.
            if (period) st.next_present = next_present_slot(*slot, *period, Clock::now());
            first = false;
        }
    }
    const auto r0 = Clock::now();
    // Runs even when no frame was drawn, so the guest and host state always end as the step left
    // them.
    restore_all(machine, st, true);
    totals.restore_seconds += seconds(Clock::now() - r0);
    if (observer) observer(machine, true);
}

// Re-runs the game's drawing with interpolated data. The in-between flag and event hold are set
// while it runs. It calls view set-up and world draw on the blended camera and objects, then
// replays the recorded Glide commands. Journalled bytes are written back before it returns.
void draw_between(runtime::Machine& machine, const ViewStruct& main, uint32_t mirror_flag, const ViewStruct& mirror,
                  std::span<const ObjectPose> objects, const ViewPoses& poses) {
    auto& st = state(machine);
    const auto t0 = Clock::now();
    const uint64_t traps_before = machine.trap_counters.traps;
    machine.segjit.journal.emplace();
    g_between.store(1, std::memory_order_relaxed);
    events::delivery_hold.store(true);
    st.main_redraw = 1;

    const uint32_t setup = link(machine, kViewSetupLink);
    const uint32_t world = link(machine, kWorldDrawLink);
    // The main view's recorded set-up argument is used, or 1 when none was recorded.
    guest::call_regs(setup, 320, 400, st.main_setup_argument == 0 ? 1 : st.main_setup_argument, 0);
    if (st.captured_view >= 0x10000) {
        // Points the game's current-view link back at the view captured with the step, then
        // overwrites that view with the blended camera.
        mem::store(link(machine, kCurrentViewLink), st.captured_view);
        write_view(st.captured_view, main);
    }
    for (const auto& o : objects) {
        int32_t words[6] = {o.position[0], o.position[1], o.position[2], o.angles[0], o.angles[1], o.angles[2]};
        // Writes position and angles at offset 8, the same words read_objects took from offsets 8
        // to 31.
        std::memcpy(mem::guest_ptr<void>(o.address + 8), words, sizeof words);
        // Negative smoke values are never written, so objects without smoke keep their bytes at
        // offset 32.
        if (o.smoke >= 0) mem::store(o.address + 32, o.smoke);
    }
    // The native renderer draws the view from the interpolated pose at t (the game's view
    // structure above holds whole units only).
    if (machine.native_between) machine.native_between(machine, true, poses.t, &poses.main);
    guest::call_regs(world, 0, 0, 0, 0);
    if (machine.native_between) machine.native_between(machine, false, 0.0f, nullptr);
    st.main_redraw = 0;
    const auto t1 = Clock::now();
    st.totals.traps += machine.trap_counters.traps - traps_before;

    if (machine.glide) {
        auto& s = *machine.glide;
        if (mirror_flag == 1 && s.last_view_range) {
            // The commands recorded in [view_start, view_end) are skipped; when the mirror view is
            // known, a new mirror drawing takes their place between the replayed parts.
            const auto [view_start, view_end] = *s.last_view_range;
            glide::replay_capture(s, 0, view_start);
            if (st.mirror_view >= 0x10000) {
                st.second_view_setup = 1;
                // The mirror set-up runs with the registers recorded from the game's last set-up
                // call, with second_view_setup raised only for its duration.
                guest::call_regs(setup, st.mirror_setup[0], st.mirror_setup[1], st.mirror_setup[2], st.mirror_setup[3]);
                st.second_view_setup = 0;
                write_view(st.mirror_view, mirror);
                if (machine.native_between) {
                    machine.native_between(machine, true, poses.t, poses.mirror_flag == 1 ? &poses.mirror : nullptr);
                }
                guest::call_regs(world, 2, 0, 0, 0);
                if (machine.native_between) machine.native_between(machine, false, 0.0f, nullptr);
            }
            glide::replay_capture(s, view_end, UINT32_MAX);
            glide::flush_batch(s);
        } else {
            glide::replay_capture(s, 0, UINT32_MAX);
        }
        // Cleared so swap_is_paced reports false until the game draws a 3D view again.
        s.view3d_drawn = 0;
    }
    const auto t2 = Clock::now();
    // Restoring after each frame is optional here; run_frame always restores once after the last
    // frame.
    if (env::restore_each()) restore_all(machine, st, false);

    auto journal = std::move(machine.segjit.journal);
    machine.segjit.journal.reset();
    if (journal) {
        for (const auto& e : *journal) {
            // Each journal entry's bytes go back into guest memory and into any watched copy that
            // wholly contains them, so a later restore keeps these bytes instead of the older ones
            // in the copy.
            std::memcpy(mem::guest_ptr<void>(e.site), e.bytes.data(), e.length);
            for (auto& [base, region] : st.watched.regions) {
                if (e.site >= base && uint64_t{e.site} + e.length <= uint64_t{base} + region.size) {
                    std::memcpy(region.copy.data() + (e.site - base), e.bytes.data(), e.length);
                }
            }
        }
    }
    g_between.store(0, std::memory_order_relaxed);
    events::delivery_hold.store(false);
    const auto t3 = Clock::now();
    const double cost = seconds(t3 - t0);
    st.totals.extra_frame_ms.push_back({milliseconds(t3 - t0), machine.glide ? machine.glide->frame_counter : 0});
    st.totals.draw_seconds += seconds(t1 - t0);
    st.totals.hud_seconds += seconds(t2 - t1);
    st.totals.restore_seconds += seconds(t3 - t2);
    // The draw cost is smoothed with weight 0.1 on the newest frame; e.g. 10 ms then a 20 ms frame
    // gives 11 ms. The first measurement is taken as it is.
    st.draw_cost = st.draw_cost == 0 ? cost : 0.1 * cost + 0.9 * st.draw_cost;
}

// Null until state() has created the machine's interpolation state.
const runtime::InterpolationTotals* totals(const runtime::Machine& machine) {
    return machine.interp ? &machine.interp->totals : nullptr;
}

}  // namespace qv::interp
