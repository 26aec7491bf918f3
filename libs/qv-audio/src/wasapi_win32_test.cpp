// The Windows output device. Under Wine ALSA's configuration decides which devices there are,
// and each CTest entry of these cases names one (libs/qv-audio/CMakeLists.txt): the shards have a
// default device that is ALSA's "null" plugin, so that the cases of Wasapi open one, and a case
// that finds none fails (a device that no longer opens is a fault, not a host without sound).
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "output.hpp"

namespace qv::audio {
namespace {

// Wine's Windows name of a host path.
std::optional<std::filesystem::path> windows_path(const std::string& host) {
    using Fn = wchar_t*(__cdecl*)(const char*);
    const auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (fn == nullptr) return std::nullopt;
    wchar_t* name = fn(host.c_str());
    if (name == nullptr) return std::nullopt;
    std::filesystem::path out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// What is missing for the ALSA configuration that the case's CTest entry names in
// ALSA_CONFIG_PATH (a list of host files), as a sentence; empty when every file is there.
std::string missing_alsa_configuration() {
    const char* list = std::getenv("ALSA_CONFIG_PATH");
    if (list == nullptr || *list == '\0')
        return "ALSA_CONFIG_PATH is not set: run the case from its CTest entry, which names the ALSA device it needs";
    for (const auto part : std::views::split(std::string_view(list), ':')) {
        const std::string host(part.begin(), part.end());
        if (host.empty() || host == "/dev/null") continue;  // the empty configuration: no device
        const auto path = windows_path(host);
        if (!path) return fmt::format("{} has no Windows name: the case runs under Wine only", host);
        std::error_code error;
        if (!std::filesystem::exists(*path, error))
            return fmt::format("ALSA's configuration file {} is missing ({}): without it Wine finds no output device",
                               host,
                               host.starts_with("/usr/share/alsa/")
                                   ? "Debian's libasound2-data, which scripts/setup installs"
                                   : "the build writes it when CMake configures libs/qv-audio");
    }
    return {};
}

// The failure of a case whose entry gives it a device: the call that failed and what is missing
// for the device.
std::string no_device(const std::string& error) {
    const std::string missing = missing_alsa_configuration();
    return fmt::format("no output device: {}; {}", error,
                       missing.empty() ? fmt::format("ALSA's configuration is there (ALSA_CONFIG_PATH={})",
                                                     std::getenv("ALSA_CONFIG_PATH"))
                                       : missing);
}

TEST(Wasapi, OpensTheDefaultDevice) {
    auto device = open_default_device();
    ASSERT_TRUE(device.has_value()) << no_device(device.error());
    ASSERT_TRUE(*device);
    const uint32_t frames = (*device)->buffer_frames();
    EXPECT_GE(frames, 441u);  // 40 ms at 44100 Hz, or what the system rounded it to
    uint64_t written = 0;
    std::vector<float> silence(size_t{frames} * 2, 0.0f);
    for (int round = 0; round < 20; ++round) {
        auto room = (*device)->wait_for_room();
        ASSERT_TRUE(room.has_value()) << room.error().message;
        ASSERT_LE(*room, frames);
        if (*room == 0) continue;
        ASSERT_TRUE((*device)->write(std::span(silence).first(size_t{*room} * 2)).has_value());
        written += *room;
    }
    EXPECT_GT(written, 0u);
}

// The output thread joins the multimedia class for games. Wine answers the call (its scheduler
// has no such class); only Windows then schedules the thread by it.
TEST(Wasapi, AThreadJoinsTheGamesMultimediaClass) {
    std::expected<void, std::string> joined = std::unexpected(std::string("not run"));
    std::thread([&] { joined = join_multimedia_class(); }).join();
    EXPECT_TRUE(joined.has_value()) << joined.error();
}

// The audio thread's loop on the real device and clock: it opens the device at its first step,
// the mixer advances for the device, and nothing is reported (no device missing or lost).
TEST(Wasapi, TheOutputLoopMixesForTheDevice) {
    auto handle = new_mixer();
    std::vector<std::string> lines;
    OutputLoop loop(handle, &open_default_device, system_clock(), [&](std::string_view l) { lines.emplace_back(l); });
    loop.step();
    ASSERT_TRUE(loop.on_device()) << no_device(lines.empty() ? std::string("nothing reported") : lines[0]);
    for (int i = 0; i < 60; ++i) loop.step();
    EXPECT_GT(frames_mixed(handle), 0u);
    EXPECT_TRUE(loop.on_device());
    EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::audio

// Under Wine the default device is whatever ALSA's configuration names, and a program's host
// environment is the one it was started with (a program started from a Windows program gets
// the wine server's, not its parent's: setting HOME or ALSA_CONFIG_PATH for a child does not
// reach ALSA). So these two run as tests of their own (libs/qv-audio/CMakeLists.txt), each
// started with its configuration: ALSA_CONFIG_PATH adding a default device that is ALSA's
// "file" plugin writing the WAV file QV_WASAPI_TONE_WAV names, or naming no device at all
// (QV_WASAPI_NO_DEVICE). The Wine prefix keeps no device list between programs: each finds
// the devices of its own configuration.
namespace qv::audio {
namespace {

constexpr double kToneHz = 1000.0;
constexpr float kToneLevel = 0.5f;
constexpr uint32_t kToneFrames = 44100;  // one second

// The left channel of a WAV file ALSA wrote (integer PCM of 16 or 32 bits, or 32-bit float),
// scaled to -1 .. 1; its rate in `rate`.
std::vector<double> left_channel(const std::filesystem::path& path, uint32_t& rate) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<double> out;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return out;
    uint32_t tag = 0, channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
            tag = u16(at + 8);
            channels = u16(at + 10);
            rate = u32(at + 12);
            bits = u16(at + 22);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            // The data runs to the end of the file (ALSA sets the size only when it closes).
            const size_t frame = size_t{channels} * bits / 8;
            if (frame == 0) return out;
            for (size_t p = at + 8; p + frame <= bytes.size(); p += frame) {
                if (tag == 3 && bits == 32) {
                    float f;
                    std::memcpy(&f, &bytes[p], 4);
                    out.push_back(f);
                } else if (tag == 1 && bits == 16) {
                    out.push_back(static_cast<int16_t>(u16(p)) / 32768.0);
                } else if (tag == 1 && bits == 32) {
                    out.push_back(static_cast<int32_t>(u32(p)) / 2147483648.0);
                } else {
                    return {};
                }
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// The tone in a file's left channel: from its first sample above the noise floor, one second of
// it. On a busy machine the device may play silence when a block came late (the samples that
// follow are not lost): runs of silence inside the tone are left out (counted in `gaps`).
struct FoundTone {
    std::vector<double> samples;
    uint32_t gaps = 0;
    // Whether the file holds the whole second: the tone's first sample is 0, and a sample at a
    // zero crossing (0 in 16 bits) next to such a run counts with it.
    bool whole() const { return samples.size() + 1 + 2 * gaps >= kToneFrames; }
};
FoundTone find_tone(const std::vector<double>& left) {
    FoundTone found;
    const auto first = std::ranges::find_if(left, [](double v) { return std::abs(v) > 1e-3; });
    for (auto it = first; it != left.end() && found.samples.size() < kToneFrames;) {
        const auto quiet_end = std::find_if(it, left.end(), [](double v) { return v != 0.0; });
        if (quiet_end - it >= 16) {
            if (quiet_end == left.end()) break;
            ++found.gaps;
            it = quiet_end;
            continue;
        }
        found.samples.push_back(*it++);
    }
    return found;
}

// One second of a 1 kHz sine at half the full level on the default device, then silence until
// the file ALSA writes holds the whole tone (at most a minute); the file holds the tone.
TEST(WasapiAlsaFile, ATonePlayedReachesTheFile) {
    const char* host = std::getenv("QV_WASAPI_TONE_WAV");
    ASSERT_NE(host, nullptr) << "QV_WASAPI_TONE_WAV is not set: the case runs from its own CTest entry "
                                "(qv-audio-wasapi-alsa-file), which gives it an ALSA file device";
    ASSERT_EQ(missing_alsa_configuration(), "");
    const auto wav = windows_path(host);
    ASSERT_TRUE(wav.has_value()) << "not under Wine";
    std::filesystem::remove(*wav);
    uint32_t rate = 0;
    {
        auto device = open_default_device();
        ASSERT_TRUE(device.has_value()) << no_device(device.error());
        std::vector<float> block;
        uint32_t frame = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            auto room = (*device)->wait_for_room();
            ASSERT_TRUE(room.has_value()) << room.error().message;
            block.assign(size_t{*room} * 2, 0.0f);
            for (uint32_t i = 0; i < *room && frame < kToneFrames; ++i, ++frame) {
                const double phase = 2.0 * std::numbers::pi * kToneHz * frame / 44100.0;
                block[2 * i] = block[2 * i + 1] = static_cast<float>(kToneLevel * std::sin(phase));
            }
            if (*room > 0) {
                ASSERT_TRUE((*device)->write(block).has_value());
            }
            // The file grows as the device plays (its sizes are set when ALSA closes it).
            if (frame == kToneFrames &&
                (find_tone(left_channel(*wav, rate)).whole() || std::chrono::steady_clock::now() >= deadline))
                break;
        }
    }  // closing the device closes ALSA's file

    const auto left = left_channel(*wav, rate);
    ASSERT_EQ(rate, 44100u);
    ASSERT_TRUE(std::ranges::any_of(left, [](double v) { return std::abs(v) > 1e-3; }))
        << "the file holds only silence (" << left.size() << " frames)";
    const FoundTone found = find_tone(left);
    const std::vector<double>& tone = found.samples;
    const uint32_t gaps = found.gaps;
    ASSERT_TRUE(found.whole()) << "the file holds less than one second of the tone";
    double square = 0.0, peak = 0.0;
    uint32_t crossings = 0;
    for (size_t i = 0; i < tone.size(); ++i) {
        square += tone[i] * tone[i];
        peak = std::max(peak, std::abs(tone[i]));
        if (i > 0 && (tone[i - 1] < 0.0) != (tone[i] < 0.0)) ++crossings;
    }
    EXPECT_NEAR(std::sqrt(square / tone.size()), kToneLevel / std::sqrt(2.0), 0.01);  // RMS 0.354, -9.0 dBFS
    EXPECT_NEAR(peak, kToneLevel, 0.01);
    // Two zero crossings per period over one second.
    EXPECT_NEAR(crossings / 2.0, kToneHz, 2.0 + gaps) << gaps << " runs of silence inside the tone";
}

// A clock that moves only when slept on.
class StepClock final : public Clock {
public:
    uint64_t now = 0;
    uint64_t now_ns() override { return now; }
    void sleep_ns(uint64_t ns) override { now += ns; }
};

// Without any device the loop says so once, with the failing call, and mixes on the clock:
// 441 frames per 10 ms.
TEST(WasapiNoDevice, TheClockDrivesTheMixer) {
    ASSERT_NE(std::getenv("QV_WASAPI_NO_DEVICE"), nullptr)
        << "QV_WASAPI_NO_DEVICE is not set: the case runs from its own CTest entry (qv-audio-wasapi-no-device), "
           "which gives it no ALSA device";
    auto handle = new_mixer();
    StepClock clock;
    std::vector<std::string> lines;
    OutputLoop loop(handle, &open_default_device, clock, [&](std::string_view l) { lines.emplace_back(l); });
    for (int i = 0; i < 200; ++i) loop.step();  // 200 sleeps of 5 ms: one second
    EXPECT_FALSE(loop.on_device());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("audio: no output device (IMMDeviceEnumerator::GetDefaultAudioEndpoint: "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); continuing silently")) << lines[0];
    EXPECT_GE(frames_mixed(handle), 44100u - 441u);
    EXPECT_LE(frames_mixed(handle), 44100u);
    EXPECT_EQ(frames_mixed(handle) % 441, 0u);
}

}  // namespace
}  // namespace qv::audio
