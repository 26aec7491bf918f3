// The CD-ROM device driver behind MSCDEX: the device requests the game sends through the
// real-mode interrupt simulation (INT 2Fh AX=1510h), served from the player's CD image. It
// reads data sectors (READ LONG), answers the IOCTL queries (device status, volume size, track
// table, play position, audio status, channel volumes) and plays the audio tracks.
//
// Playing installs a `CdAudioSource` into the sound output; the mixer pulls it on its own
// thread. It reads raw audio sectors, converts them to f32 stereo, applies the channel volumes
// and counts the sectors it has delivered. Without sound output the play runs silently on the
// runtime clock, so that the game still sees its music advance and end.
//
// Request header (guest memory, DOS device-driver format): 00h length, 01h subunit, 02h command,
// 03h status (u16, written), 05h eight reserved bytes, then by command:
// - READ LONG (80h): 0Dh addressing mode (0 HSG, 1 Red Book), 0Eh transfer offset, 10h transfer
//   segment, 12h sector count (u16), 14h start sector (u32);
// - PLAY AUDIO (84h): 0Dh addressing mode, 0Eh start sector (u32), 12h sector count (u32);
// - IOCTL input (03h) and output (0Ch): 0Eh control block offset, 10h control block segment.
//
// Status words: 0100h done; 8003h unknown command; 8008h sector not found, also for a transfer
// buffer or control block outside DOS memory and for a READ LONG whose count x 2048 bytes do not
// fit in the DOS block holding the transfer address; 800Ch general failure for a PLAY whose range
// touches a data track; 8102h drive not ready (no disc). 0200h (busy) is added while audio plays.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio.hpp"
#include "disc.hpp"
#include "hardware/events.hpp"

namespace qv::runtime {
struct Machine;
}
namespace qv::dosmem {
struct ConvMemory;
}

namespace qv::cdaudio {

inline constexpr uint16_t kDone = 0x0100;
inline constexpr uint16_t kBusy = 0x0200;
inline constexpr uint16_t kUnknownCommand = 0x8003;
inline constexpr uint16_t kSectorNotFound = 0x8008;
inline constexpr uint16_t kGeneralFailure = 0x800C;
inline constexpr uint16_t kNotReady = 0x8102;

// The header bytes every command touches (up to the end of the reserved bytes).
inline constexpr uint32_t kHeaderFixedLength = 13;
// The header bytes a command reads or writes.
uint32_t header_length(uint8_t command);

// Stereo frames and 16-bit samples of one raw audio sector; sectors per source refill.
inline constexpr uint32_t kFramesPerSector = 588;
inline constexpr uint32_t kSamplesPerSector = 1176;
inline constexpr uint32_t kRefillSectors = 25;

// Red Book address (frame in byte 0, second in byte 1, minute in byte 2) <-> LBA.
uint32_t to_red_book(uint32_t lba);
uint32_t from_red_book(uint32_t address);

struct CdAudio {
    // The current play: its range [start, end) and when it started; stopped when unset.
    uint32_t play_start = 0;
    uint32_t play_end = 0;
    std::optional<std::chrono::nanoseconds> play_started;

    audio::AudioHandle audio;                // sound output, or null
    std::shared_ptr<disc::DiscImage> disc;   // the CD image, or null (no disc)

    // The last PLAY AUDIO request.
    uint32_t last_start = 0;
    uint32_t last_end = 0;

    std::array<uint8_t, 4> volumes{255, 255, 255, 255};
    // Shared with the current source: the sector it plays, and channel 0's volume (low byte)
    // and channel 1's (high byte).
    std::shared_ptr<std::atomic<uint32_t>> sector = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<uint16_t>> volume_word = std::make_shared<std::atomic<uint16_t>>(0xFFFF);

    uint32_t paused = 0;
    uint32_t paused_position = 0;
    uint32_t paused_end = 0;

    // The clock a silent play runs on.
    std::function<std::chrono::nanoseconds()> clock = events::elapsed;
};

// Plays [start, end) of the disc through the sound output.
class CdAudioSource final : public audio::StreamSource {
public:
    CdAudioSource(std::shared_ptr<disc::DiscImage> disc, std::shared_ptr<std::atomic<uint32_t>> sector,
                  std::shared_ptr<std::atomic<uint16_t>> volume_word, uint32_t start, uint32_t end);
    uint32_t fill(std::span<float> buffer) override;

private:
    std::vector<float> samples_;
    std::vector<uint8_t> raw_;
    std::shared_ptr<disc::DiscImage> disc_;
    std::shared_ptr<std::atomic<uint32_t>> sector_;
    std::shared_ptr<std::atomic<uint16_t>> volume_word_;
    uint32_t next_ = 0;
    uint32_t end_ = 0;
    uint32_t read_index_ = 0;
};

// Serves the request header at a host address (already checked to lie in DOS memory for the
// command's header length); writes its status and results. `drive` is not used.
void device_request(runtime::Machine& machine, uint16_t drive, uint32_t header);
void device_request(CdAudio& cd, const dosmem::ConvMemory& conv, uint32_t header);

// Starts playing [start, end): the shared sector counter := start, a new source with sound
// output and a disc, the play range and its start time.
void start_play(CdAudio& cd, uint32_t start, uint32_t end);
// The LBA being played, or nothing when stopped (which it may find and record).
std::optional<uint32_t> current_sector(CdAudio& cd);

}  // namespace qv::cdaudio
