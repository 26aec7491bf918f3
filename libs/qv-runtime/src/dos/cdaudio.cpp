/*
 * Handles CD-ROM device requests for a disc image. device_request reads the command byte of a
 * request header in guest memory, dispatches to the IOCTL, read and play handlers, and writes the
 * status word back. Playback state lives in CdAudio. start_play records the sector range and a
 * start time; when an audio output exists, it also installs a CdAudioSource that streams raw
 * sectors and advances a shared atomic sector counter. current_sector derives the play position
 * from that counter, or from elapsed clock time when there is no audio output. Once the range is
 * done it clears play_started, which also drops the busy bit.
 */
#include "dos/cdaudio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "clock.hpp"
#include "dos/dosmem.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/runtime.hpp"

namespace qv::cdaudio {

namespace {

// Command codes dispatched by device_request; header_length also uses them to size each request
// header.
constexpr uint8_t kReadLong = 0x80;
constexpr uint8_t kPlayAudio = 0x84;
constexpr uint8_t kIoctlInput = 0x03;
constexpr uint8_t kIoctlOutput = 0x0C;

using mem::load;
using mem::store;

// Packed BCD of 0..99, used for the track number in the position report.
uint8_t bcd(uint32_t x) { return static_cast<uint8_t>(x + 6 * (x / 10)); }

// The control block bytes an IOCTL input code writes (byte 0, the code, included).
uint32_t ioctl_input_length(uint8_t code) {
    // Codes not listed return 1, so only the code byte is range-checked before the switch reports
    // them unknown.
    switch (code) {
    case 0: return 5;
    case 1: return 6;
    case 4: return 9;
    case 6: return 5;
    case 7: return 4;
    case 8: return 5;
    case 9: return 2;
    case 10: return 7;
    case 11: return 7;
    case 12: return 11;
    case 15: return 11;
    default: return 1;
    }
}

// The host address of a control block at header 10h:0Eh with room for `length` bytes.
std::optional<uint32_t> control_block(const dosmem::ConvMemory& conv, uint32_t header, uint32_t length) {
    // Segment*16 plus offset gives the linear address; segment 1234h with offset 0010h gives
    // 12350h.
    const uint32_t linear = uint32_t{load<uint16_t>(header + 0x10)} * 16 + load<uint16_t>(header + 0x0E);
    return dosmem::translate_range(conv, linear, length);
}

uint16_t ioctl_input(CdAudio& cd, const dosmem::ConvMemory& conv, uint32_t header) {
    // The first byte is checked alone because the code it holds decides how long the block must
    // be.
    auto first = control_block(conv, header, 1);
    if (!first) return kSectorNotFound;
    const uint8_t code = load<uint8_t>(*first);
    auto block = control_block(conv, header, ioctl_input_length(code));
    if (!block) return kSectorNotFound;
    const uint32_t b = *block;
    const auto& toc = cd.disc->toc;
    switch (code) {
    case 0: store<uint32_t>(b + 1, 0); break;
    case 1: {
        const uint32_t sector = current_sector(cd).value_or(0);
        // Byte 1 selects the format: 1 gives a minute/second/frame address, anything else the raw
        // sector. With nothing playing the position is sector 0.
        store<uint32_t>(b + 2, load<uint8_t>(b + 1) == 1 ? to_red_book(sector) : sector);
        break;
    }
    case 4:
        for (uint32_t channel = 0; channel < 4; ++channel) {
            store<uint8_t>(b + 1 + 2 * channel, static_cast<uint8_t>(channel));
            store<uint8_t>(b + 2 + 2 * channel, cd.volumes[channel]);
        }
        break;
    case 6: store<uint32_t>(b + 1, 0x00000210); break;
    case 7: store<uint16_t>(b + 2, 2048); break;
    case 8: store<uint32_t>(b + 1, cd.disc->total_sectors); break;
    case 9: store<uint8_t>(b + 1, 1); break;
    case 10: {
        uint8_t highest = 0;
        // The lowest track is always reported as 1. The highest is the largest track number, or 1
        // for an empty table. The lead-out is the total sector count as a minute/second/frame
        // address.
        for (const auto& t : toc) highest = std::max(highest, t.track_number);
        store<uint8_t>(b + 1, 1);
        store<uint8_t>(b + 2, toc.empty() ? 1 : highest);
        store<uint32_t>(b + 3, to_red_book(cd.disc->total_sectors));
        break;
    }
    case 11: {
        const uint8_t number = load<uint8_t>(b + 1);
        auto it = std::ranges::find_if(toc, [number](const disc::TocEntry& t) { return t.track_number == number; });
        // An unknown track number fails the request rather than reporting a zero address.
        if (it == toc.end()) return kSectorNotFound;
        store<uint32_t>(b + 2, to_red_book(it->start));
        store<uint8_t>(b + 6, it->audio ? 0x01 : 0x41);
        break;
    }
    case 12: {
        // While nothing plays, the position falls back to the start of the last play request.
        const uint32_t v = current_sector(cd).value_or(cd.last_start);
        const disc::TocEntry* track = toc.empty() ? nullptr : &toc.front();
        // Takes the last entry, in table order, whose start is at or before the position; it stays
        // on the first entry when none qualifies.
        for (const auto& t : toc) {
            if (t.start <= v) track = &t;
        }
        const uint32_t start = track ? track->start : 0;
        // Running time counts from the track start, absolute time from the disc start plus 150
        // frames as in to_red_book. Both are split at 75 frames per second into binary minutes,
        // seconds and frames; a running offset of 4,650 gives 1, 2, 0.
        const uint32_t running = v >= start ? v - start : 0;
        const uint32_t absolute = v + 150;
        store<uint8_t>(b + 1, track && track->audio ? 0x01 : 0x41);
        store<uint8_t>(b + 2, bcd(track ? track->track_number : 1));
        store<uint8_t>(b + 3, 1);
        store<uint8_t>(b + 4, static_cast<uint8_t>(running / 4500));
        store<uint8_t>(b + 5, static_cast<uint8_t>(running / 75 % 60));
        store<uint8_t>(b + 6, static_cast<uint8_t>(running % 75));
        store<uint8_t>(b + 7, 0);
        store<uint8_t>(b + 8, static_cast<uint8_t>(absolute / 4500));
        store<uint8_t>(b + 9, static_cast<uint8_t>(absolute / 75 % 60));
        store<uint8_t>(b + 10, static_cast<uint8_t>(absolute % 75));
        break;
    }
    case 15:
        // Reports the pause flag and the range of the last play request, even after that play has
        // finished.
        store<uint16_t>(b + 1, static_cast<uint16_t>(cd.paused));
        store<uint32_t>(b + 3, to_red_book(cd.last_start));
        store<uint32_t>(b + 7, to_red_book(cd.last_end));
        break;
    default: log::warn("MSCDEX IOCTL input {} not implemented", code); return kUnknownCommand;
    }
    return kDone;
}

uint16_t ioctl_output(CdAudio& cd, const dosmem::ConvMemory& conv, uint32_t header) {
    auto first = control_block(conv, header, 1);
    if (!first) return kSectorNotFound;
    const uint8_t code = load<uint8_t>(*first);
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 5: return kDone;
    case 3: {
        auto block = control_block(conv, header, 9);
        if (!block) return kSectorNotFound;
        // Channel volumes sit at block offsets 2, 4, 6 and 8, each just after its channel byte.
        for (uint32_t channel = 0; channel < 4; ++channel) cd.volumes[channel] = load<uint8_t>(*block + 2 + 2 * channel);
        // Only channels 0 and 1 reach playback: channel 0 in the low byte drives the left output
        // and channel 1 in the high byte the right; 255 and 128 give 80FFh.
        cd.volume_word->store(static_cast<uint16_t>(cd.volumes[1] * 256 + cd.volumes[0]));
        log::debug("CD audio volume [{}, {}, {}, {}]", cd.volumes[0], cd.volumes[1], cd.volumes[2], cd.volumes[3]);
        return kDone;
    }
    default: log::warn("MSCDEX IOCTL output {} not implemented", code); return kUnknownCommand;
    }
}

uint16_t read_long(CdAudio& cd, const dosmem::ConvMemory& conv, uint32_t header) {
    // Byte 0Dh selects the address mode; with 1 the start is a minute/second/frame address and is
    // converted to a sector.
    uint32_t start = load<uint32_t>(header + 0x14);
    if (load<uint8_t>(header + 0x0D) == 1) start = from_red_book(start);
    const uint32_t count = load<uint16_t>(header + 0x12);
    const uint32_t linear = uint32_t{load<uint16_t>(header + 0x10)} * 16 + load<uint16_t>(header + 0x0E);
    if (!dosmem::translate(conv, linear)) {
        log::warn("MSCDEX read: transfer address outside DOS memory");
        return kSectorNotFound;
    }
    std::optional<uint32_t> buffer = dosmem::translate(conv, linear);
    // A zero count transfers nothing, so only the first byte of the address is checked.
    if (count != 0) {
        // The whole transfer must lie inside the DOS block that holds its first byte.
        buffer = dosmem::translate_range(conv, linear, count * disc::kUserSectorBytes);
        if (!buffer) {
            log::warn("MSCDEX read: {} sector(s) do not fit in the DOS block at {:#x}", count, linear);
            return kSectorNotFound;
        }
    }
    log::debug("MSCDEX read {} sector(s) at {}", count, start);
    for (uint32_t i = 0; i < count; ++i) {
        std::span<uint8_t, disc::kUserSectorBytes> out(mem::guest_ptr<uint8_t>(*buffer + i * disc::kUserSectorBytes),
                                                       disc::kUserSectorBytes);
        // The first comparison catches a sector number that wraps past 32 bits. A failed read ends
        // the request, with the earlier sectors already copied.
        if (start + i < start || !disc::read_sector(*cd.disc, start + i, out)) return kSectorNotFound;
    }
    return kDone;
}

// True when [start, end) touches a data track of the table of contents.
bool touches_data_track(const disc::DiscImage& image, uint32_t start, uint32_t end) {
    for (const auto& t : image.toc) {
        if (t.audio || t.length == 0) continue;
        // Ranges are half-open; the track end is widened to 64 bits so a track ending at the top
        // of the 32-bit range does not wrap.
        if (start < uint64_t{t.start} + t.length && t.start < end) return true;
    }
    return false;
}

uint16_t play_audio(CdAudio& cd, uint32_t header) {
    uint32_t start = load<uint32_t>(header + 0x0E);
    if (load<uint8_t>(header + 0x0D) == 1) start = from_red_book(start);
    const uint32_t count = load<uint32_t>(header + 0x12);
    // The end is clamped so a huge count cannot wrap below the start.
    const auto end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + count, 0xFFFFFFFF));
    if (touches_data_track(*cd.disc, start, end)) {
        log::warn("CD audio: play LBA {} for {} sectors refused: it covers a data track", start, count);
        return kGeneralFailure;
    }
    log::info("CD audio: play LBA {} for {} sectors ({:.1f} s)", start, count, count / 75.0);
    // A new play cancels any pending resume.
    cd.paused = 0;
    cd.last_start = start;
    cd.last_end = end;
    start_play(cd, start, end);
    return kDone;
}

void stop_audio(CdAudio& cd) {
    // Stopping while playing pauses: the position and end are kept for command 88h and the stream
    // is detached. Stopping while not playing clears the pause, so a later resume does nothing.
    if (auto sector = current_sector(cd)) {
        cd.paused = 1;
        cd.paused_position = *sector;
        cd.paused_end = cd.play_end;
        cd.play_started.reset();
        if (cd.audio) audio::set_stream_source(cd.audio, nullptr);
    } else {
        cd.paused = 0;
    }
    log::debug("CD audio: stop");
}

}  // namespace

// Each known command maps to the size its request header must have; all others use only the fixed
// part.
uint32_t header_length(uint8_t command) {
    switch (command) {
    case kReadLong: return 0x18;
    case kPlayAudio: return 0x16;
    case kIoctlInput:
    case kIoctlOutput: return 0x12;
    default: return kHeaderFixedLength;
    }
}

uint32_t to_red_book(uint32_t lba) {
    // Sector 0 lies 150 frames into the disc, so LBA 0 gives 000200h (0 min, 2 s, 0 frames); each
    // field is binary, one per byte.
    const uint32_t a = lba + 150;
    return (a / 4500) << 16 | (a / 75 % 60) << 8 | a % 75;
}

uint32_t from_red_book(uint32_t address) {
    const uint32_t minute = (address >> 16) & 0xFF;
    const uint32_t second = (address >> 8) & 0xFF;
    const uint32_t frame = address & 0xFF;
    // Inverse of to_red_book: 00:02:00 maps back to sector 0.
    return minute * 4500 + second * 75 + frame - 150;
}

CdAudioSource::CdAudioSource(std::shared_ptr<disc::DiscImage> disc, std::shared_ptr<std::atomic<uint32_t>> sector,
                             std::shared_ptr<std::atomic<uint16_t>> volume_word, uint32_t start, uint32_t end)
    : disc_(std::move(disc)), sector_(std::move(sector)), volume_word_(std::move(volume_word)), next_(start),
      end_(end) {}

uint32_t CdAudioSource::fill(std::span<float> buffer) {
    // Output is interleaved stereo, so fewer than two floats cannot hold a frame.
    if (buffer.size() < 2) return 0;
    // The volume word is read once per call, so a change applies from the next buffer on.
    const uint16_t volume = volume_word_->load();
    const float left = static_cast<float>(volume & 0xFF) / 255.0f;
    const float right = static_cast<float>(volume >> 8) / 255.0f;
    const auto frames = static_cast<uint32_t>(buffer.size() / 2);
    for (uint32_t j = 0; j < frames; ++j) {
        // When the decoded samples run out, refills up to kRefillSectors raw sectors. Reaching the
        // end or failing a read returns the frames written so far, fewer than requested.
        if (read_index_ >= samples_.size()) {
            if (next_ >= end_) return j;
            const uint32_t k = std::min(end_ - next_, kRefillSectors);
            raw_.resize(size_t{k} * disc::kRawSectorBytes);
            if (!disc::read_raw_sectors(*disc_, next_, k, raw_)) return j;
            samples_.resize(size_t{k} * kSamplesPerSector);
            for (size_t i = 0; i < samples_.size(); ++i) {
                // Raw audio is signed 16-bit little-endian samples, scaled here to about -1..1.
                const auto s = static_cast<int16_t>(raw_[2 * i] | raw_[2 * i + 1] << 8);
                samples_[i] = static_cast<float>(s) / 32768.0f;
            }
            next_ += k;
            read_index_ = 0;
        }
        buffer[2 * size_t{j}] = samples_[read_index_] * left;
        buffer[2 * size_t{j} + 1] = samples_[read_index_ + 1] * right;
        read_index_ += 2;
        // Each time a whole sector's worth of samples is used up, the shared counter advances;
        // current_sector reads it as the play position.
        if (read_index_ % kSamplesPerSector == 0) sector_->fetch_add(1);
    }
    return frames;
}

void start_play(CdAudio& cd, uint32_t start, uint32_t end) {
    // The counter is set to the start before the source is installed, so the position begins at
    // the new range.
    cd.sector->store(start);
    if (cd.audio && cd.disc) {
        audio::set_stream_source(cd.audio,
                                 std::make_unique<CdAudioSource>(cd.disc, cd.sector, cd.volume_word, start, end));
    }
    cd.play_start = start;
    cd.play_end = end;
    cd.play_started = cd.clock();
}

std::optional<uint32_t> current_sector(CdAudio& cd) {
    if (!cd.play_started) return std::nullopt;
    uint32_t c = 0;
    if (cd.audio) {
        // A missing stream source means nothing plays anymore, so the play is marked over.
        if (!audio::has_stream_source(cd.audio)) {
            cd.play_started.reset();
            return std::nullopt;
        }
        c = cd.sector->load();
    } else {
        // Without an audio output the position is estimated from cd.clock at 75 sectors per
        // second: 2 s after starting at sector 1000 gives 1150.
        const double seconds = std::chrono::duration<double>(cd.clock() - *cd.play_started).count();
        const double played = std::clamp(std::floor(seconds * 75.0), 0.0, 4294967295.0);
        c = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{cd.play_start} + static_cast<uint64_t>(played),
                                                     0xFFFFFFFF));
    }
    // Reaching play_end ends the play here; after that, status requests no longer report busy.
    if (c >= cd.play_end) {
        cd.play_started.reset();
        return std::nullopt;
    }
    return c;
}

void device_request(runtime::Machine& machine, uint16_t, uint32_t header) {
    device_request(machine.cd_audio, machine.conv, header);
}

void device_request(CdAudio& cd, const dosmem::ConvMemory& conv, uint32_t header) {
    // Without a disc, every command answers not ready and nothing else in the header is read.
    if (!cd.disc) {
        store<uint16_t>(header + 3, kNotReady);
        return;
    }
    const uint8_t command = load<uint8_t>(header + 2);
    uint16_t status = kDone;
    switch (command) {
    case kIoctlInput: status = ioctl_input(cd, conv, header); break;
    case kIoctlOutput: status = ioctl_output(cd, conv, header); break;
    // These commands, and 83h below, succeed without doing anything.
    case 0x0D:
    case 0x0E: status = kDone; break;
    case kReadLong: status = read_long(cd, conv, header); break;
    case 0x83: status = kDone; break;
    case kPlayAudio: status = play_audio(cd, header); break;
    case 0x85:
        stop_audio(cd);
        status = kDone;
        break;
    case 0x88:
        // Resume continues only after a stop that found play running.
        if (cd.paused) {
            cd.paused = 0;
            start_play(cd, cd.paused_position, cd.paused_end);
        }
        status = kDone;
        break;
    default:
        log::warn("MSCDEX: unknown device command {}", command);
        status = kUnknownCommand;
        break;
    }
    // The busy bit is set while audio still plays after the command, including right after a play
    // request.
    if (current_sector(cd)) status |= kBusy;
    store<uint16_t>(header + 3, status);
}

}  // namespace qv::cdaudio
