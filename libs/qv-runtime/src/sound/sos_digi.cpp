/*
 * Native handlers for the game's digital-audio library calls, installed over the sites in kSites.
 * Each handler takes its arguments from the hooked registers and puts its result in eax before
 * returning to the game. start_sample copies the game's 240-byte start record into one of 32 slots
 * and, with audio present, turns the data into a mixer voice through SampleCache. The field
 * getters and setters work on that record copy and push gains and rate back to the voice.
 * sample_done asks the mixer, or, in deterministic mode, compares the position advanced on the
 * runtime clock with the slot's length. The calls that change state do nothing while
 * in_between_frame is set.
 */
#include "sound/sos_digi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hardware/events.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "memory.hpp"
#include "guest/runtime.hpp"

namespace qv::sos_digi {

namespace {

// The sum is taken in 64 bits so a range past 4 GiB fails instead of wrapping, e.g. 0xFFFFFFF0 +
// 0x20.
bool readable(uint32_t address, uint32_t length) {
    return address != 0 && uint64_t{address} + length <= 0x100000000ull &&
           platform::range_is_accessible(address, length);
}
bool writable(uint32_t address, uint32_t length) {
    return address != 0 && uint64_t{address} + length <= 0x100000000ull &&
           platform::range_is_accessible(address, length, true);
}

// An empty std::function falls back to the runtime's own clock and mode, so only code that sets
// these fields changes them.
std::chrono::nanoseconds now(const SosDigi& sos) { return sos.clock ? sos.clock() : events::elapsed(); }
bool deterministic(const SosDigi& sos) { return sos.deterministic ? sos.deterministic() : runtime::is_deterministic(); }

// The hooked function returns at once, with the result in eax.
void answer(hooks::HookAction& action, hooks::HookRegs& regs, uint32_t eax) {
    regs.eax = eax;
    action = hooks::HookAction::Return(0);
}

// Brings the slot's position up to date at its current rate.
void advance(SosDigi& sos, SampleSlot& slot) {
    const auto t = now(sos);
    const double seconds = t > slot.timestamp ? std::chrono::duration<double>(t - slot.timestamp).count() : 0.0;
    slot.position += seconds * std::max<uint32_t>(slot.word(field::kRate), 1);
    slot.timestamp = t;
}

// The record's first 20 words (80 bytes) as hex, joined by spaces, for the start log line.
std::string words_text(const std::array<uint8_t, kRecordSize>& record) {
    std::string text;
    for (uint32_t i = 0; i < 20; ++i) {
        uint32_t w;
        std::memcpy(&w, record.data() + 4 * i, 4);
        if (i) text.push_back(' ');
        text += fmt::format("{:x}", w);
    }
    return text;
}

}  // namespace

// A word whose four bytes do not fit in the record reads 0, e.g. offset 0xF0, since 0xF0 + 4 = 244
// > 240.
uint32_t SampleSlot::word(uint32_t offset) const {
    uint32_t w = 0;
    if (offset + 4 <= kRecordSize) std::memcpy(&w, record.data() + offset, 4);
    return w;
}

// Writes that would not fit are dropped, matching word.
void SampleSlot::set_word(uint32_t offset, uint32_t value) {
    if (offset + 4 <= kRecordSize) std::memcpy(record.data() + offset, &value, 4);
}

// The cache uses this hash to tell new bytes at an old address from the sample it already
// converted.
uint64_t fnv1a64(std::span<const uint8_t> data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : data) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Any width other than 16 is read as 8 bits. For 16 bits, an odd trailing byte is dropped and the
// scale 2^-15 maps -32768 to -1.0. For 8 bits, unsigned 0x80 becomes 0.0 and 0x00 becomes -1.0.
std::vector<float> convert(std::span<const uint8_t> data, uint32_t bits, bool is_unsigned) {
    std::vector<float> out;
    if (bits == 16) {
        out.reserve(data.size() / 2);
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            // Little-endian: the bytes 0x34, 0x12 give 0x1234.
            const auto word = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
            const int32_t v = is_unsigned ? int32_t{word} - 32768 : int32_t{static_cast<int16_t>(word)};
            out.push_back(static_cast<float>(v) * 0x1p-15f);
        }
    } else {
        out.reserve(data.size());
        for (uint8_t b : data) {
            out.push_back(is_unsigned ? (static_cast<float>(b) + -128.0f) * 0.0078125f
                                      : static_cast<float>(static_cast<int8_t>(b)) * 0.0078125f);
        }
    }
    return out;
}

// A hit needs the same address, length, width, sign and hash. uses_ counts every call and stamps
// last_use, which orders eviction.
audio::SampleBuffer SampleCache::get(std::span<const uint8_t> data, uint32_t address, uint32_t bits, bool is_unsigned) {
    const auto length = static_cast<uint32_t>(data.size());
    const uint64_t hash = fnv1a64(data);
    ++uses_;
    if (auto it = entries_.find(address); it != entries_.end()) {
        CacheEntry& e = it->second;
        if (e.length == length && e.bits == bits && e.is_unsigned == is_unsigned && e.hash == hash) {
            e.last_use = uses_;
            return e.buffer;
        }
    }
    // The memory now holds another sample: every entry whose bytes it reaches goes.
    const uint64_t end = uint64_t{address} + length;
    // Since entries never overlap, only the entry just before the lower bound can reach into the
    // new range. Example: an entry at 0x1000 with 0x200 bytes ends at 0x1200, past a new sample at
    // 0x1100, so the scan starts at it. A stale entry at the same address is erased here as well.
    auto it = entries_.lower_bound(address);
    if (it != entries_.begin()) {
        auto before = std::prev(it);
        if (uint64_t{before->first} + before->second.length > address) it = before;
    }
    while (it != entries_.end() && it->first < end) {
        bytes_ -= it->second.buffer->size() * sizeof(float);
        it = entries_.erase(it);
    }
    // Counts misses only.
    ++conversions_;
    auto buffer = std::make_shared<const std::vector<float>>(convert(data, bits, is_unsigned));
    const size_t size = buffer->size() * sizeof(float);
    if (size > limit_) return buffer;  // plays, but is not kept
    // Evicts the entry with the smallest last_use, found by a linear scan, until the new buffer
    // fits under the limit.
    while (bytes_ + size > limit_ && !entries_.empty()) {
        auto oldest = std::ranges::min_element(entries_, {}, [](const auto& kv) { return kv.second.last_use; });
        bytes_ -= oldest->second.buffer->size() * sizeof(float);
        entries_.erase(oldest);
    }
    // Any entry at this address was erased above, so this inserts a new one.
    entries_[address] = CacheEntry{length, bits, is_unsigned, hash, buffer, uses_};
    bytes_ += size;
    return buffer;
}

// Pan uses its low 16 bits. Pan 0x8000 gives a right factor of 1.0 and a left one of 32767/32768,
// while pan 0 gives left 1.0 (clamped from about 2) and right 0. The volume word carries the left
// level in bits 16 to 30 and the right in bits 0 to 14, each over 32767, and both are scaled by
// the master's low 15 bits.
std::pair<float, float> slot_gains(const SampleSlot& slot, uint32_t master) {
    const float pan = static_cast<float>(slot.word(field::kPan) & 0xFFFF);
    const uint32_t vol = slot.word(field::kVolume);
    const float m = static_cast<float>(master & 0x7FFF);
    const float left = std::min((65535.0f - pan) * 0x1p-15f, 1.0f) *
                       ((static_cast<float>((vol >> 16) & 0x7FFF) / 32767.0f) * (m / 32767.0f));
    const float right = std::min(pan * 0x1p-15f, 1.0f) * ((static_cast<float>(vol & 0x7FFF) / 32767.0f) * (m / 32767.0f));
    return {left, right};
}

// Outside deterministic mode the mixer's voice state decides. In deterministic mode the position
// is advanced first: an endless loop plays until stopped, and any other sample plays while its
// played frames are below its length in frames.
bool slot_playing(SosDigi& sos, uint32_t index) {
    SampleSlot& slot = sos.slots[index];
    if (!slot.active) return false;
    if (!deterministic(sos)) return sos.audio && audio::is_voice_playing(sos.audio, slot.voice);
    advance(sos, slot);
    if (slot.word(field::kLoopCount) == kLoopForever) return !slot.stopped;
    // Clamping keeps the conversion to uint64_t in range.
    const double p = std::clamp(slot.position, 0.0, 18446744073709551615.0);
    return static_cast<uint64_t>(p) < slot.length;
}

// Called after every change of volume, pan, rate or master volume; without audio, or for an unused
// slot, nothing is sent.
void apply_slot_params(SosDigi& sos, uint32_t index) {
    const SampleSlot& slot = sos.slots[index];
    if (!slot.active || !sos.audio) return;
    const auto [left, right] = slot_gains(slot, sos.master_volume);
    audio::set_voice_params(sos.audio, slot.voice, left, right, std::max<uint32_t>(slot.word(field::kRate), 1));
}

// The context is, for report_ok, the entry's own position, used to name it in the log; for
// slot_field, the field offset in the low byte, with bit 31 marking the getter.
const std::array<Site, 23> kSites = {{
    {"sosDIGIInitSystem", 0xD6C89, &report_ok, 0},
    {"sosDIGIUnInitSystem", 0xD6CE5, &report_ok, 1},
    {"sosDIGIUnInitDriver", 0xD74B3, &report_ok, 2},
    {"sosDetectInitSystem", 0xD9CF9, &report_ok, 3},
    {"sosDetectGetSettings", 0xD9ECE, &report_ok, 4},
    {"sosDetectUnInitSystem", 0xD9E46, &report_ok, 5},
    {"detection da2bf", 0xDA2BF, &report_ok, 6},
    {"detection da4fc", 0xDA4FC, &report_ok, 7},
    {"detection da70d", 0xDA70D, &report_ok, 8},
    {"detection da145", 0xDA145, &report_ok, 9},
    {"detection da88d", 0xDA88D, &report_ok, 10},
    {"sosDIGIInitDriver", 0xD7005, &init_driver, 0},
    {"sosDIGISetMasterVolume", 0xD8267, &set_master_volume, 0},
    {"sosDIGIStartSample", 0xD88CD, &start_sample, 0},
    {"sosDIGIStopSample", 0xD8A4B, &stop_sample, 0},
    {"sosDIGISampleDone", 0xD8826, &sample_done, 0},
    {"sosDIGIGetSampleID", 0xD86F8, &get_sample_id, 0},
    {"sosDIGISetSampleVolume", 0xD82A0, &slot_field, 0x2C},
    {"sosDIGIGetSampleVolume", 0xD8328, &slot_field, 0x8000002C},
    {"sosDIGISetPanLocation", 0xD848A, &slot_field, 0x44},
    {"sosDIGIGetPanLocation", 0xD8510, &slot_field, 0x80000044},
    {"sosDIGISetSampleRate", 0xD8586, &slot_field, 0x34},
    {"sosDIGIGetSampleRate", 0xD860C, &slot_field, 0x80000034},
}};

// The count is checked before anything is patched, so a build row of the wrong length leaves every
// site as it was.
std::expected<void, std::string> install(runtime::Machine& machine) {
    const auto& bytes = machine.build.sites.sos_digi;
    if (bytes.size() != kSites.size()) {
        return std::unexpected(fmt::format("the build row has {} SOS digital-audio sites, not {}", bytes.size(), kSites.size()));
    }
    for (size_t i = 0; i < kSites.size(); ++i) {
        const Site& s = kSites[i];
        if (auto r = hooks::patch_site(machine, s.name, s.link, bytes[i], s.handler, s.context); !r) return r;
    }
    return {};
}

// Only contexts 0 to 10 index the table, and those are the entries whose context equals their
// position.
void report_ok(hooks::HookAction& action, runtime::Machine&, hooks::HookRegs& regs, uint32_t context) noexcept {
    log::debug("SOS digital: {} -> ok", context <= 10 ? kSites[context].name : "?");
    answer(action, regs, 0);
}

// eax holds the driver record, edx the pointer that receives the handle, which is always written
// as 0 when writable.
void init_driver(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t) noexcept {
    const uint32_t record = regs.eax;
    const uint32_t handle = regs.edx;
    if (writable(handle, 4)) {
        mem::store<uint32_t>(handle, 0);
    } else {
        log::warn("sosDIGIInitDriver: driver handle pointer {:#x} is not writable memory; not written", handle);
    }
    // The check covers 0x10C bytes because the word stored at +0x108 ends there.
    if (!writable(record, 0x10C)) {
        log::warn("sosDIGIInitDriver: driver record {:#x} is not writable memory; ignored", record);
        answer(action, regs, 0);
        return;
    }
    // The value stored is a stub from the machine's arena that returns 0.
    mem::store<uint32_t>(record + 0x108, hooks::ret_stub(machine.arena, 0));
    log::info("sosDIGIInitDriver: device {:#x}, rate {} Hz, buffer {:#x} -> native mixer{}", mem::load<uint32_t>(record),
              mem::load<uint32_t>(record + 4), mem::load<uint32_t>(record + 0x44),
              machine.sos.audio ? "" : " (no audio output)");
    answer(action, regs, 0);
}

// The new level comes from edx's low 15 bits, eax returns the previous one, and all 32 slots get
// their gains recomputed.
void set_master_volume(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t) noexcept {
    if (in_between_frame) {
        answer(action, regs, 0);
        return;
    }
    SosDigi& sos = machine.sos;
    const uint32_t previous = sos.master_volume;
    sos.master_volume = regs.edx & 0x7FFF;
    for (uint32_t i = 0; i < kSlots; ++i) apply_slot_params(sos, i);
    answer(action, regs, previous);
}

// The game's record is in edx. The first slot not playing is reused; if all 32 play, the answer is
// kNoSlot.
void start_sample(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t) noexcept {
    SosDigi& sos = machine.sos;
    if (in_between_frame) {
        answer(action, regs, kNoSlot);
        return;
    }
    uint32_t index = 0;
    while (index < kSlots && slot_playing(sos, index)) ++index;
    if (index == kSlots) {
        answer(action, regs, kNoSlot);
        return;
    }
    if (!readable(regs.edx, kRecordSize)) {
        log::warn("sosDIGIStartSample: start record {:#x} is not readable memory; no sample started", regs.edx);
        answer(action, regs, kNoSlot);
        return;
    }
    SampleSlot fresh;
    std::memcpy(fresh.record.data(), mem::guest_ptr<const void>(regs.edx), kRecordSize);
    fresh.timestamp = now(sos);
    const uint32_t data = fresh.word(field::kData);
    const uint32_t length = fresh.word(field::kLength);
    // Data that fails these checks still starts the slot and returns a handle, only without a
    // voice. The warning covers the one case where pointer and length look valid but the memory
    // cannot be read.
    const bool data_readable = data != 0 && length >= 1 && length <= kMaxSampleBytes && readable(data, length);
    if (data != 0 && length >= 1 && length <= kMaxSampleBytes && !data_readable) {
        log::warn("sosDIGIStartSample: sample data {:#x} ({} bytes) is not readable memory; no sound", data, length);
    }
    // An allocation failure while logging, converting or adding the voice still takes the slot,
    // with whatever fresh holds by then.
    try {
        // The first 48 starts are logged, with up to 16 bytes of their data.
        if (sos.logged_starts < kLoggedStarts) {
            ++sos.logged_starts;
            std::string bytes;
            if (data_readable) {
                for (uint32_t i = 0; i < std::min<uint32_t>(length, 16); ++i) {
                    bytes += fmt::format("{}{:02x}", i ? ", " : "", mem::load<uint8_t>(data + i));
                }
            }
            log::info("sosDIGIStartSample -> {}: record [{}] +a8={:x} data [{}]", index, words_text(fresh.record),
                      fresh.word(field::kShown), bytes);
        }
        // A width other than 16 counts as 8, and a channel count other than 2 counts as 1.
        const uint32_t bits = fresh.word(field::kBits) == 16 ? 16 : 8;
        const uint32_t channels = fresh.word(field::kChannels) == 2 ? 2 : 1;
        const uint32_t loops = fresh.word(field::kLoopCount);
        if (sos.audio && data_readable) {
            const std::span<const uint8_t> bytes(mem::guest_ptr<const uint8_t>(data), length);
            audio::Voice voice;
            // Bit 15 of the format word marks unsigned data.
            voice.buffer = sos.cache.get(bytes, data, bits, (fresh.word(field::kFormat) & 0x8000) != 0);
            // A finite loop count plays the sample once; only kLoopForever sets looping.
            if (loops != 0 && loops != kLoopForever) {
                log::debug("sample {:#x}: loop count {} played once", fresh.word(field::kSampleId), loops);
            }
            voice.channels = channels;
            voice.rate = std::max<uint32_t>(fresh.word(field::kRate), 1);
            std::tie(voice.gain_left, voice.gain_right) = slot_gains(fresh, sos.master_volume);
            voice.looping = loops == kLoopForever;
            fresh.voice = audio::add_voice(sos.audio, std::move(voice));
        }
        // Length in frames: for example, 8000 bytes of 16-bit stereo give 8000 / 2 / 2 = 2000
        // frames. It is set even without audio, which deterministic play time needs.
        fresh.length = (uint64_t{length} >> (bits == 16 ? 1 : 0)) >> (channels == 2 ? 1 : 0);
    } catch (...) {
        log::warn("sosDIGIStartSample: no memory for the sample; no sound");
    }
    // A reused slot is no longer playing but can still hold a voice, which is stopped before the
    // slot is replaced.
    SampleSlot& slot = sos.slots[index];
    if (slot.active && sos.audio) audio::stop_voice(sos.audio, slot.voice);
    fresh.active = true;
    // Copying the whole fresh slot also clears stopped and resets position to 0.
    slot = fresh;
    answer(action, regs, index);
}

// The handle is checked before the in-between-frame case. Stopping a slot that was never used
// still answers 0.
void stop_sample(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t) noexcept {
    if (regs.edx >= kSlots) {
        answer(action, regs, kBadHandle);
        return;
    }
    if (in_between_frame) {
        answer(action, regs, 0);
        return;
    }
    SampleSlot& slot = machine.sos.slots[regs.edx];
    if (slot.active) {
        slot.stopped = true;
        if (machine.sos.audio) audio::stop_voice(machine.sos.audio, slot.voice);
    }
    answer(action, regs, 0);
}

// eax is 0 while the sample plays and 1 once it is done, including for a slot never used.
void sample_done(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t) noexcept {
    if (regs.edx >= kSlots) {
        answer(action, regs, kBadHandle);
        return;
    }
    answer(action, regs, slot_playing(machine.sos, regs.edx) ? 0 : 1);
}

// A slot never started has no ID and answers kBadHandle.
void get_sample_id(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t) noexcept {
    if (regs.edx >= kSlots || !machine.sos.slots[regs.edx].active) {
        answer(action, regs, kBadHandle);
        return;
    }
    answer(action, regs, machine.sos.slots[regs.edx].word(field::kSampleId));
}

// Getters return the record copy's word, so a read gives back what the game wrote, and they work
// during in-between frames; setters take the value from ebx.
void slot_field(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    SosDigi& sos = machine.sos;
    if (regs.edx >= kSlots || !sos.slots[regs.edx].active) {
        answer(action, regs, kBadHandle);
        return;
    }
    SampleSlot& slot = sos.slots[regs.edx];
    const uint32_t offset = context & 0xFF;
    if (context & 0x80000000u) {
        answer(action, regs, slot.word(offset));
        return;
    }
    if (in_between_frame) {
        answer(action, regs, 0);
        return;
    }
    // Advancing first counts the time so far at the old rate. For example, 0.1 s at 11025 Hz adds
    // 1102.5 frames before the switch to a new rate.
    if (offset == field::kRate) advance(sos, slot);
    slot.set_word(offset, regs.ebx);
    apply_slot_params(sos, regs.edx);
    answer(action, regs, 0);
}

}  // namespace qv::sos_digi
