/*
 * Turns the player's car record in guest memory into rumble telemetry each step. update reads the
 * car index, step time and car bytes by link address, and clears the rumble request when data is
 * unreadable or not finite. It builds a Telemetry with telemetry_of, runs it through the envelopes
 * kept in machine.rumble, and passes the low and high levels on. Two optional output files get a
 * CSV line and a binary record each step; QV_RUMBLE_LOG and QV_RUMBLE_DUMP or open_csv and
 * open_dump set them, and each file has its own mutex.
 */
#include "sound/rumble_telemetry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "controllers.hpp"
#include "hardware/events.hpp"
#include "glide/glide.hpp"
#include "guest/machine.hpp"
#include "memory.hpp"

namespace qv::rumble {

namespace {

using input::rumble::Telemetry;

template <typename T>
T field(std::span<const uint8_t, kCarSize> car, uint32_t offset) {
    // The value is read through memcpy, so offsets need no alignment; offset + sizeof(T) must stay
    // within kCarSize.
    T v;
    std::memcpy(&v, car.data() + offset, sizeof v);
    return v;
}

// A switch's file, opened on first use.
struct SwitchFile {
    const char* variable;
    std::mutex mutex;
    bool opened = false;
    std::ofstream file;

    // Opens it once; answers whether it is open. The caller holds the lock.
    bool ready() {
        if (!opened) {
            // The flag is set before trying, so a missing or unopenable path is never retried.
            opened = true;
            const char* path = std::getenv(variable);
            if (path != nullptr && *path != '\0') file.open(path, std::ios::binary | std::ios::trunc | std::ios::out);
            // Only the CSV file gets a header line; the dump holds raw records only.
            if (file.is_open() && variable == std::string_view("QV_RUMBLE_LOG")) file << kCsvHeader << '\n';
        }
        return file.is_open();
    }
};
SwitchFile& csv_file() {
    // The object is allocated and never deleted, so it is not destroyed during static destruction.
    static auto* f = new SwitchFile{"QV_RUMBLE_LOG"};
    return *f;
}
SwitchFile& dump_file() {
    static auto* f = new SwitchFile{"QV_RUMBLE_DUMP"};
    return *f;
}

// Guest memory by link address, when the image holds it and it is readable.
bool read_link(const runtime::Machine& machine, uint32_t link, std::span<uint8_t> out) {
    const auto host = mem::try_link_to_host(machine.image.link_map, link);
    // Returns false when the link address lies outside the image or the host range is not
    // readable.
    return host && platform::range_is_accessible(*host, static_cast<uint32_t>(out.size())) &&
           mem::read_bytes(*host, out);
}
template <typename T>
std::optional<T> read_link(const runtime::Machine& machine, uint32_t link) {
    T v;
    if (!read_link(machine, link, std::span(reinterpret_cast<uint8_t*>(&v), sizeof v))) return std::nullopt;
    return v;
}

uint64_t frame_counter(const runtime::Machine& machine) {
    return machine.glide ? glide::frame_counter().value_or(0) : 0;
}

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

void write_dump(runtime::Machine& machine, uint32_t index) {
    std::vector<uint8_t> rec(kDumpSize, 0);
    std::memcpy(rec.data(), "RMBL", 4);
    put_u32(rec, 4, static_cast<uint32_t>(frame_counter(machine)));
    const auto ns = events::elapsed().count();
    // Milliseconds are whole seconds times 1000 plus the leftover nanoseconds divided by 10^6; for
    // example, 2,345,678,901 ns gives 2345.
    put_u32(rec, 8, static_cast<uint32_t>(ns / 1'000'000'000 * 1000 + ns % 1'000'000'000 / 1'000'000));
    put_u32(rec, 12, index);
    const uint32_t words[] = {link::kDumpWordA, link::kPlayerFlag, link::kDumpWordB, link::kStepTime, link::kDumpWordC};
    // Words that cannot be read are written as 0.
    for (size_t i = 0; i < 5; ++i) put_u32(rec, 16 + 4 * i, read_link<uint32_t>(machine, words[i]).value_or(0));
    const uint32_t car_link = link::kCars + index * kCarSize;
    put_u32(rec, 36, mem::try_link_to_host(machine.image.link_map, car_link).value_or(0));
    // The record starts zeroed, so an unreadable car leaves zeros from byte 40 onward.
    read_link(machine, car_link, std::span(rec.data() + 40, kCarSize));
    size_t found = 0;
    // Scans at most 1023 entries of 28 bytes, stopping at an unreadable entry or an end word of
    // -1. It keeps up to six objects whose name word matches "auto" and whose 448 bytes are
    // readable. Each is stored as its address plus its data in a 452-byte slot from byte 3312.
    for (uint32_t i = 0; i < 1023 && found < 6; ++i) {
        const uint32_t entry = link::kObjectTypes + 28 * i;
        const auto end = read_link<int32_t>(machine, entry + 24);
        const auto name = read_link<uint32_t>(machine, entry);
        const auto object = read_link<uint32_t>(machine, entry + 12);
        if (!end || !name || !object || *end == -1) break;
        if (std::memcmp(&*name, "auto", 4) != 0 || !platform::range_is_accessible(*object, 448)) continue;
        const size_t at = 3312 + 452 * found++;
        put_u32(rec, at, *object);
        mem::read_bytes(*object, std::span(rec.data() + at + 4, 448));
    }
    auto& f = dump_file();
    const std::lock_guard lock(f.mutex);
    if (f.ready()) {
        // Flushing after each record keeps the file complete up to the last step.
        f.file.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
        f.file.flush();
    }
}

bool finite3(std::span<const uint8_t, kCarSize> car, uint32_t offset) {
    for (uint32_t i = 0; i < 3; ++i) {
        if (!std::isfinite(field<float>(car, offset + 4 * i))) return false;
    }
    return true;
}

}  // namespace

const char* const kCsvHeader =
    "frame,time_s,speed,speed_frac,accel_h_g,accel_v_g,wheels_down,was_airborne,fall_gs,wall,car,teleport,road_kinds,"
    "roughness,suspension,sliding,rpm_frac,gear,event,strength,low,high";

Telemetry telemetry_of(std::span<const uint8_t, kCarSize> car, float step_time,
                       const std::function<float(uint32_t kind)>& roughness) {
    Telemetry t;
    t.step_time = step_time;
    t.speed = field<float>(car, 1280);
    t.gear = field<int32_t>(car, 3200);
    const float speed_ref = field<float>(car, 92);
    // References of 1 or less give fraction 0 instead of dividing by a tiny or zero value.
    t.speed_fraction = speed_ref > 1.0f ? std::clamp(t.speed / speed_ref, 0.0f, 2.0f) : 0.0f;
    const float rpm_ref = field<float>(car, 96);
    t.rpm_fraction = rpm_ref > 1.0f ? std::clamp(field<float>(car, 3196) / rpm_ref, 0.0f, 1.5f) : 0.0f;
    float rough_sum = 0.0f;
    for (uint32_t w = 0; w < 4; ++w) {
        t.road_kinds[w] = field<uint32_t>(car, 1488 + 112 * w);
        // 64-bit values keep the difference of two int32 values from overflowing. For example, 100
        // and -60 add 160 × 0.25 = 40 to suspension, and wheels in the air are included.
        const int64_t a = field<int32_t>(car, 1468 + 112 * w);
        const int64_t b = field<int32_t>(car, 2072 + 112 * w);
        t.suspension += static_cast<float>(a > b ? a - b : b - a) * 0.25f;
        if (field<uint32_t>(car, 1400 + 112 * w) == 0) continue;
        ++t.wheels_down;
        if (field<uint32_t>(car, 1492 + 112 * w) != 0) ++t.sliding;
        // Only kinds below 48 are looked up, so a wheel on another kind counts toward wheels_down
        // but adds 0 roughness.
        if (t.road_kinds[w] < 48) rough_sum += std::clamp(roughness(t.road_kinds[w]), 0.0f, 10.0f);
    }
    t.roughness = t.wheels_down ? rough_sum / static_cast<float>(t.wheels_down) : 0.0f;
    const float vx = field<float>(car, 1372), vy = field<float>(car, 1376), vz = field<float>(car, 1380);
    const float px = field<float>(car, 1976), py = field<float>(car, 1980), pz = field<float>(car, 1984);
    // Velocity change per step over kG: an unchanged vertical velocity gives accel_v 1, the
    // resting g.
    t.accel_h = std::sqrt((vx - px) * (vx - px) + (vz - pz) * (vz - pz)) / step_time / kG;
    t.accel_v = (vy - py) / step_time / kG + 1.0f;
    t.fall = py < 0.0f ? -py / kG : 0.0f;
    const float dx = field<float>(car, 1324) - field<float>(car, 1928);
    const float dy = field<float>(car, 1328) - field<float>(car, 1932);
    const float dz = field<float>(car, 1332) - field<float>(car, 1936);
    const float v_now = std::sqrt(vx * vx + vy * vy + vz * vz);
    const float v_before = std::sqrt(px * px + py * py + pz * pz);
    // A position jump beyond 1.5 × the larger speed × step, plus 500, counts as a teleport; for
    // example, speeds of 1000 and a step of 0.02 give a limit of 530.
    t.teleport = std::sqrt(dx * dx + dy * dy + dz * dz) > std::max(v_now, v_before) * step_time * 1.5f + 500.0f;
    t.wall = field<uint32_t>(car, 336) != 0;
    t.car = (field<uint32_t>(car, 76) & 8) != 0;
    t.impact = t.wall || t.car;
    t.was_airborne = field<float>(car, 1900) == 0.0f;
    return t;
}

std::string csv_line(uint64_t frame, double time_s, const Telemetry& t, const input::rumble::Levels& l,
                     bool road_changed) {
    const std::string_view event =
        l.event != input::rumble::Event::None ? input::rumble::event_text(l.event) : (road_changed ? "road" : "");
    return fmt::format("{},{:.3f},{:.2f},{:.3f},{:.2f},{:.2f},{},{},{:.3f},{},{},{},{}/{}/{}/{},{:.2f},{:.1f},{},{:.2f},{},{},{:.2f},{:.3f},{:.3f}",
                       frame, time_s, t.speed, t.speed_fraction, t.accel_h, t.accel_v, t.wheels_down,
                       t.was_airborne ? 1 : 0, t.fall, t.wall ? 1 : 0, t.car ? 1 : 0, t.teleport ? 1 : 0,
                       t.road_kinds[0], t.road_kinds[1], t.road_kinds[2], t.road_kinds[3], t.roughness, t.suspension,
                       t.sliding, t.rpm_fraction, t.gear, event, l.strength, l.low, l.high);
}

void update(runtime::Machine& machine, uint64_t now_ns) {
    const auto index = read_link<uint32_t>(machine, link::kCarIndex);
    const bool valid_index = index && *index <= 7;
    {
        auto& f = dump_file();
        bool dump;
        {
            const std::lock_guard lock(f.mutex);
            dump = f.ready();
        }
        // The lock is released before write_dump, which takes the same non-recursive mutex again.
        // Dumps depend only on a valid index, not on the checks that follow.
        if (dump && valid_index) write_dump(machine, *index);
    }
    const auto flag = read_link<int8_t>(machine, link::kPlayerFlag);
    const auto step = read_link<float>(machine, link::kStepTime);
    std::array<uint8_t, kCarSize> car{};
    // !(step > 0) also rejects NaN; a step above 0.25 s or any unreadable value also clears the
    // request.
    if (!flag || *flag < 0 || !valid_index || !step || !(*step > 0.0f) || *step > 0.25f ||
        !read_link(machine, link::kCars + *index * kCarSize, car)) {
        input::rumble::clear_request();
        return;
    }
    const std::span<const uint8_t, kCarSize> record(car);
    if (!finite3(record, 1372) || !finite3(record, 1976) || !finite3(record, 1324) || !finite3(record, 1928)) {
        input::rumble::clear_request();
        return;
    }
    Telemetry t = telemetry_of(record, *step, [&](uint32_t kind) {
        return static_cast<float>(read_link<int32_t>(machine, link::kSurfaces + 36 * kind + 12).value_or(0));
    });
    TelemetryState& s = machine.rumble;
    // No earlier step, a clock that went backwards, or a gap over 0.5 s resets the envelopes and
    // marks this step as a teleport.
    if (!s.previous_step_ns || now_ns < *s.previous_step_ns || now_ns - *s.previous_step_ns > 500'000'000) {
        s.envelopes = {};
        t.teleport = true;
    }
    s.previous_step_ns = now_ns;
    const auto levels = input::rumble::envelope_step(s.envelopes, t);
    input::rumble::set_request(levels.low, levels.high, now_ns);
    {
        auto& f = csv_file();
        const std::lock_guard lock(f.mutex);
        if (f.ready()) {
            const auto ns = events::elapsed();
            f.file << csv_line(frame_counter(machine), std::chrono::duration<double>(ns).count(), t, levels,
                               t.road_kinds != s.previous_kinds)
                   << '\n';
            f.file.flush();
        }
    }
    // Stored after the CSV line, so the next line compares with this step's kinds.
    s.previous_kinds = t.road_kinds;
}

void stop_all() { input::rumble::stop_at_exit(input::system_controllers()); }

void open_csv(const std::filesystem::path& path) {
    auto& f = csv_file();
    const std::lock_guard lock(f.mutex);
    // Marking it opened means the environment variable is never consulted afterwards; any earlier
    // file is closed and the new one truncated.
    f.opened = true;
    f.file.close();
    f.file.open(path, std::ios::binary | std::ios::trunc | std::ios::out);
    if (f.file.is_open()) f.file << kCsvHeader << '\n';
}

void open_dump(const std::filesystem::path& path) {
    auto& f = dump_file();
    const std::lock_guard lock(f.mutex);
    f.opened = true;
    f.file.close();
    f.file.open(path, std::ios::binary | std::ios::trunc | std::ios::out);
}

}  // namespace qv::rumble
