// The HMI SOS library's digital audio, served natively: 23 entry points of the library in the
// game's code are replaced by handlers. Set-up and hardware detection succeed at once; each
// sample the game starts becomes a voice of the mixer, converted once to f32 and kept in a
// bounded sample cache. The game sees sample handles 0 to 31, volume, pan and rate that read
// back what it wrote, and a sample as done when the mixer has finished its voice (in
// deterministic mode: when its length has played on the game's clock).
//
// Every record, sample and result pointer the game passes is checked before it is read or
// written; a bad one is answered as "no data" (no slot, no voice, nothing written) with a WARN
// line. The handlers run on the thread that runs the game's code ("guest", or "pit" while
// "guest" is suspended), never at once, so the state here takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "audio.hpp"
#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::sos_digi {

// Set while the game's drawing routines draw an in-between frame: sound calls made then must
// not act twice.
inline std::atomic<bool> in_between_frame{false};

inline constexpr uint32_t kSlots = 32;
inline constexpr uint32_t kRecordSize = 240;
inline constexpr uint32_t kBadHandle = 10;          // a handle above 31 or an unused slot
inline constexpr uint32_t kNoSlot = 0xFFFFFFFF;     // no sample started
inline constexpr uint32_t kLoopForever = 0xFFFFFFFF;
inline constexpr uint32_t kMaxSampleBytes = 0x3FFFFFF;
inline constexpr uint32_t kLoggedStarts = 48;
// The sample cache keeps at most this many bytes of converted samples (least recently started
// go first); a larger sample plays but is not kept.
inline constexpr size_t kCacheBytes = 64u << 20;

// Offsets in the game's start record.
namespace field {
inline constexpr uint32_t kData = 0x00;
inline constexpr uint32_t kLength = 0x0C;
inline constexpr uint32_t kSampleId = 0x1C;
inline constexpr uint32_t kVolume = 0x2C;
inline constexpr uint32_t kLoopCount = 0x30;
inline constexpr uint32_t kRate = 0x34;
inline constexpr uint32_t kBits = 0x38;
inline constexpr uint32_t kChannels = 0x3C;
inline constexpr uint32_t kFormat = 0x40;
inline constexpr uint32_t kPan = 0x44;
inline constexpr uint32_t kShown = 0xA8;
}  // namespace field

struct SampleSlot {
    bool active = false;   // used by a start (stays set after the sample ends)
    bool stopped = false;  // stopped by the game since its start
    std::array<uint8_t, kRecordSize> record{};
    std::chrono::nanoseconds timestamp{0};
    double position = 0.0;  // frames played on the runtime clock
    uint64_t length = 0;    // frames
    uint32_t voice = 0;     // mixer voice, 0 for none

    uint32_t word(uint32_t offset) const;
    void set_word(uint32_t offset, uint32_t value);
};

// One converted sample: where it came from and its samples.
struct CacheEntry {
    uint32_t length = 0;
    uint32_t bits = 8;
    bool is_unsigned = false;
    uint64_t hash = 0;
    audio::SampleBuffer buffer;
    uint64_t last_use = 0;
};

// Converted samples by their data address in the game's memory. Entries never overlap: a
// sample whose bytes reach into an entry's bytes replaces it (the game reused the memory).
class SampleCache {
public:
    explicit SampleCache(size_t limit = kCacheBytes) : limit_(limit) {}
    // The buffer for the game's data (converted when missing or changed).
    audio::SampleBuffer get(std::span<const uint8_t> data, uint32_t address, uint32_t bits, bool is_unsigned);
    size_t bytes() const { return bytes_; }
    size_t size() const { return entries_.size(); }
    uint64_t conversions() const { return conversions_; }

private:
    size_t limit_;
    std::map<uint32_t, CacheEntry> entries_;
    size_t bytes_ = 0;
    uint64_t uses_ = 0;
    uint64_t conversions_ = 0;
};

struct SosDigi {
    SosDigi() = default;
    explicit SosDigi(audio::AudioHandle handle) : audio(std::move(handle)) {}

    SampleCache cache;
    audio::AudioHandle audio;  // none when the program runs without sound
    uint32_t master_volume = 0x7FFF;
    uint32_t logged_starts = 0;
    std::array<SampleSlot, kSlots> slots{};
    // The runtime clock and the mode the play state follows.
    std::function<std::chrono::nanoseconds()> clock;
    std::function<bool()> deterministic;
};

// The game's sample data as f32 samples (stereo stays interleaved).
std::vector<float> convert(std::span<const uint8_t> data, uint32_t bits, bool is_unsigned);
// FNV-1a, 64 bits.
uint64_t fnv1a64(std::span<const uint8_t> data);
// The two gains of a slot's record at a master volume.
std::pair<float, float> slot_gains(const SampleSlot& slot, uint32_t master);
bool slot_playing(SosDigi& sos, uint32_t index);
void apply_slot_params(SosDigi& sos, uint32_t index);

// Link addresses, hook names and handlers of the 23 sites, in installation order.
struct Site {
    const char* name;
    uint32_t link;
    hooks::HookHandler handler;
    uint32_t context;
};
extern const std::array<Site, 23> kSites;

// Patches the 23 sites, checking the build row's bytes (SiteBytes::sos_digi); the first
// mismatch is the error and the sites after it stay unpatched.
std::expected<void, std::string> install(runtime::Machine& machine);

void report_ok(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void init_driver(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void set_master_volume(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                       uint32_t context) noexcept;
void start_sample(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void stop_sample(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void sample_done(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void get_sample_id(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
// Context bit 31: get, else set; low 8 bits: the field's offset in the record copy.
void slot_field(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;

}  // namespace qv::sos_digi
