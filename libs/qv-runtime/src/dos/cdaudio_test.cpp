/*
 * Tests the CD-ROM driver by calling `device_request` directly on a request header placed in a DOS
 * block of virtual conventional memory. The disc images are built once by host tools, so the
 * expected bytes and samples come from files the driver never produced. The fixture's helpers fill
 * the header fields of each command's layout, preset the status to a sentinel, and read results
 * back from the header and control block. Audio tests install a mixer and pull its stream source
 * in fixed periods, comparing every float. The silent test swaps in a hand-driven clock, and
 * several tests check the lines written to the runtime log.
 */
#include "dos/cdaudio.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "dos/dosmem.hpp"
#include "iso9660.hpp"
#include "guest/log.hpp"
#include "guest/mem.hpp"
#include "memory.hpp"
#include "testing.hpp"

namespace qv::cdaudio {
namespace {

// The images every test reads, made once with the host's tools: an ISO (xorriso) holding
// DATA.BIN, and a CUE sheet of that ISO as track 1 and two audio tracks that sox wrote: a
// 1.2 s sine (90 sectors) and a 0.8 s sweep (60 sectors), 16-bit stereo at 44.1 kHz. Their
// folder goes with the test program (a static object, destroyed when the program ends).
struct Images {
    // Temporary folder holding the ISO, the raw audio and the CUE sheet; it lives as long as the
    // static `Images` object.
    testing::TempDir dir;
    std::vector<uint8_t> data;   // DATA.BIN
    std::vector<uint8_t> sine;   // sox's raw bytes
    std::vector<uint8_t> sweep;
    // Stays empty only if every tool command succeeded; `SetUp` asserts this, so each fixture test
    // stops at once when a tool is missing.
    std::string error;
};

Images& images() {
    // A function-local static, so the images are built on the first call only and every later test
    // reuses them. A failing command does not stop the loop; `error` keeps the last one that
    // failed.
    static const std::unique_ptr<Images> made = [] {
        auto im = std::make_unique<Images>();
        const auto& d = im->dir;
        std::filesystem::create_directories(d / "iso");
        // 3 x 2048 + 100 = 6244 bytes, so the file fills three sectors and 100 bytes of a fourth,
        // which leaves padding for the READ LONG test to check.
        im->data = testing::pattern_bytes(3 * 2048 + 100, 7);
        testing::write_file(d / "iso" / "DATA.BIN", im->data);
        auto q = [](const std::filesystem::path& p) { return testing::shell_quote(p.string()); };
        const std::string commands[] = {
            "xorriso -as mkisofs -quiet -V CDAUDIO -o " + q(d / "data.iso") + " " + q(d / "iso"),
            "sox -n -r 44100 -c 2 -b 16 -e signed-integer -L -t raw " + q(d / "sine.raw") +
                " synth 1.2 sine 440 sine 660",
            "sox -n -r 44100 -c 2 -b 16 -e signed-integer -L -t raw " + q(d / "sweep.raw") +
                " synth 0.8 sine 100-8000 sine 8000-100",
        };
        for (const auto& c : commands) {
            if (testing::run(c + " 2>&1").status != 0) im->error = "failed: " + c;
        }
        // The raw files are read and the CUE sheet written only when every command succeeded.
        if (im->error.empty()) {
            im->sine = testing::read_file(d / "sine.raw");
            im->sweep = testing::read_file(d / "sweep.raw");
            // Each FILE starts its track at 00:00:00 of its own file, so track 2 follows the ISO
            // directly and track 3 follows the 90 sine sectors, as the TOC test checks.
            testing::write_file(d / "music.cue", std::string("FILE \"data.iso\" BINARY\n"
                                                             "  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                                             "FILE \"sine.raw\" BINARY\n"
                                                             "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
                                                             "FILE \"sweep.raw\" BINARY\n"
                                                             "  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n"));
        }
        return im;
    }();
    return *made;
}

std::shared_ptr<disc::DiscImage> open_disc(const std::string& name) {
    auto image = disc::open_image(images().dir / name);
    // EXPECT rather than ASSERT because this helper returns a value; callers assert the pointer
    // themselves.
    EXPECT_TRUE(image.has_value()) << (image ? "" : disc::fmt_error(image.error()));
    if (!image) return nullptr;
    return std::make_shared<disc::DiscImage>(std::move(*image));
}

// One DOS block of 0x300 paragraphs in virtual conventional memory: the request header at
// offset 0, a control block at 40h and a transfer buffer of five sectors from 100h.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(images().error, "");
        log::open(logs_ / "runtime.log", log::Debug);
        // 0x300 paragraphs are 3000h bytes, so a five-sector buffer from 100h ends at 2900h,
        // inside the block.
        auto block = dosmem::alloc_paragraphs(conv, 0x300);
        ASSERT_TRUE(block);
        segment = block->first;
        host = block->second;
    }
    void TearDown() override {
        // Releases every block allocated in `conv`, so each test starts from fresh memory.
        for (const auto& [s, b] : conv.segments) (void)platform::release(b.first);
        log::close();
    }
    std::string log_text() {
        // Flushes first so that buffered lines reach the file before it is read.
        log::flush();
        const auto bytes = testing::read_file(logs_ / "runtime.log");
        return {bytes.begin(), bytes.end()};
    }

    template <typename T>
    void put(uint32_t offset, T v) {
        // memcpy because the header fields sit at unaligned offsets such as 3 or 43h.
        std::memcpy(mem::guest_ptr<void>(host + offset), &v, sizeof v);
    }
    template <typename T>
    T get(uint32_t offset) {
        T v;
        std::memcpy(&v, mem::guest_ptr<const void>(host + offset), sizeof v);
        return v;
    }

    uint16_t send(uint8_t command) {
        put<uint8_t>(2, command);
        // 0xDEAD is a sentinel: a request that never writes its status would return it unchanged.
        put<uint16_t>(3, 0xDEAD);
        device_request(cd, conv, host);
        return get<uint16_t>(3);
    }
    uint16_t read_long(uint8_t mode, uint32_t start, uint16_t count, uint16_t offset = 0x100,
                       std::optional<uint16_t> seg = {}) {
        // Clears the header up to 18h, the end of READ LONG's fields, so values from an earlier
        // request cannot leak in.
        std::memset(mem::guest_ptr<void>(host), 0, 0x18);
        put<uint8_t>(0x0D, mode);
        put<uint16_t>(0x0E, offset);
        put<uint16_t>(0x10, seg.value_or(segment));
        put<uint16_t>(0x12, count);
        put<uint32_t>(0x14, start);
        return send(0x80);
    }
    uint16_t play(uint8_t mode, uint32_t start, uint32_t count) {
        // PLAY's start (0Eh) and count (12h, u32) end at 16h, inside the cleared 18h bytes.
        std::memset(mem::guest_ptr<void>(host), 0, 0x18);
        put<uint8_t>(0x0D, mode);
        put<uint32_t>(0x0E, start);
        put<uint32_t>(0x12, count);
        return send(0x84);
    }
    // IOCTL input or output with the control block at 40h: its code and the bytes after it.
    uint16_t ioctl(uint8_t command, uint8_t code, std::vector<uint8_t> rest = {}) {
        // 60h clears both the header and the control block at 40h..5Fh.
        std::memset(mem::guest_ptr<void>(host), 0, 0x60);
        put<uint16_t>(0x0E, 0x40);
        put<uint16_t>(0x10, segment);
        put<uint8_t>(0x40, code);
        for (size_t i = 0; i < rest.size(); ++i) put<uint8_t>(0x41 + static_cast<uint32_t>(i), rest[i]);
        return send(command);
    }
    uint16_t ioctl_in(uint8_t code, std::vector<uint8_t> rest = {}) { return ioctl(0x03, code, std::move(rest)); }
    uint8_t block(uint32_t i) { return get<uint8_t>(0x40 + i); }
    uint32_t block32(uint32_t i) { return get<uint32_t>(0x40 + i); }

    testing::TempDir logs_;
    dosmem::ConvMemory conv;
    uint16_t segment = 0;
    uint32_t host = 0;
    CdAudio cd;
};

// The samples sox wrote, as the source delivers them: 16-bit / 32768 times the channel gain.
std::vector<float> expected_samples(const std::vector<uint8_t>& raw, uint8_t left, uint8_t right) {
    // A volume of 255 gives a gain of exactly 1.0; 128 gives 128/255.
    const float gains[2] = {static_cast<float>(left) / 255.0f, static_cast<float>(right) / 255.0f};
    std::vector<float> out(raw.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // sox wrote little-endian (-L); the cast to int16_t restores the sign.
        const auto s = static_cast<int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
        // Frames interleave left and right, so even samples take the left gain and odd samples the
        // right.
        out[i] = static_cast<float>(s) / 32768.0f * gains[i % 2];
    }
    return out;
}

// Pulls the installed source in periods of `frames` until it ends or `limit` frames came.
std::vector<float> pull(const audio::AudioHandle& handle, uint32_t frames, size_t limit = SIZE_MAX) {
    std::vector<float> all;
    std::vector<float> period(size_t{frames} * 2);
    // Stops when the source has removed itself from the mixer (its play ended) or when `limit`
    // frames arrived. `want` shrinks the last period so that the limit is met exactly.
    while (all.size() / 2 < limit && audio::has_stream_source(handle)) {
        const size_t want = std::min<size_t>(frames, limit - all.size() / 2);
        std::span<float> out(period.data(), want * 2);
        const uint32_t got = audio::pull_stream(handle, out);
        // Only the frames the source delivered are kept, since the last period may be only partly
        // filled.
        all.insert(all.end(), out.begin(), out.begin() + size_t{got} * 2);
    }
    return all;
}

TEST_F(Requests, ReadLongReturnsTheIsosBytesInBothAddressings) {
    cd.disc = open_disc("data.iso");
    ASSERT_TRUE(cd.disc);
    auto fs = iso9660::open(*cd.disc);
    ASSERT_TRUE(fs);
    auto entry = iso9660::find_path(*fs, "DATA.BIN");
    ASSERT_TRUE(entry && *entry);
    const uint32_t lba = (*entry)->extent;
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // Fills five sectors with AAh so that a byte the read did not touch stands out.
        std::memset(mem::guest_ptr<void>(host + 0x100), 0xAA, 5 * 2048);
        // Red Book mode sends the same LBA converted, so both passes must read the same bytes.
        const uint32_t start = mode == 1 ? to_red_book(lba) : lba;
        EXPECT_EQ(read_long(mode, start, 4), kDone);
        const auto* got = mem::guest_ptr<const uint8_t>(host + 0x100);
        ASSERT_EQ(std::memcmp(got, images().data.data(), images().data.size()), 0);
        // The rest of the last sector is the padding the ISO holds, then the buffer untouched.
        for (size_t i = images().data.size(); i < 4 * 2048; ++i) ASSERT_EQ(got[i], 0) << i;
        EXPECT_EQ(got[4 * 2048], 0xAA);
    }
    EXPECT_NE(log_text().find(fmt::format("DEBUG MSCDEX read 4 sector(s) at {}\n", lba)), std::string::npos);
    // The last five sectors of the block exactly: allowed.
    EXPECT_EQ(read_long(0, lba, 5, static_cast<uint16_t>(0x3000 - 5 * 2048)), kDone);
}

TEST_F(Requests, ReadLongRefusesTransfersOutsideItsBlock) {
    cd.disc = open_disc("data.iso");
    ASSERT_TRUE(cd.disc);
    std::memset(mem::guest_ptr<void>(host + 0x100), 0xAA, 0x3000 - 0x100);
    // Six sectors from 100h run past the block's 3000h bytes: nothing is read.
    EXPECT_EQ(read_long(0, 16, 6), kSectorNotFound);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(host + 0x100), 0xAA);
    // One sector at the last byte of the block.
    EXPECT_EQ(read_long(0, 16, 1, 0x2FFF), kSectorNotFound);
    // A transfer address outside DOS memory.
    EXPECT_EQ(read_long(0, 16, 1, 0, 0x8000), kSectorNotFound);
    // A sector beyond the disc.
    EXPECT_EQ(read_long(0, cd.disc->total_sectors, 1), kSectorNotFound);
    // Red Book before 00:02:00 names no sector.
    EXPECT_EQ(read_long(1, 0x000100, 1), kSectorNotFound);
    const auto log = log_text();
    // The logged address is the linear transfer address, segment x 16 + 100h.
    EXPECT_NE(log.find(fmt::format("WARN  MSCDEX read: 6 sector(s) do not fit in the DOS block at {:#x}\n",
                                   segment * 16 + 0x100)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN  MSCDEX read: transfer address outside DOS memory\n"), std::string::npos) << log;
}

TEST_F(Requests, WithoutADiscEveryRequestIsNotReady) {
    // 86h is an unknown command when a disc is present (see below), yet here it is not ready too:
    // the disc check comes before the command is dispatched.
    for (uint8_t command : {0x03, 0x0C, 0x0D, 0x80, 0x83, 0x84, 0x85, 0x88, 0x86}) {
        EXPECT_EQ(send(command), kNotReady) << int{command};
    }
}

TEST_F(Requests, IoctlQueriesAnswerFromTheTableOfContents) {
    cd.disc = open_disc("music.cue");
    ASSERT_TRUE(cd.disc);
    const auto& toc = cd.disc->toc;
    ASSERT_EQ(toc.size(), 3u);
    const uint32_t sine_start = toc[1].start;
    EXPECT_EQ(toc[2].start, sine_start + 90);
    // 90 sine + 60 sweep sectors follow the data track.
    EXPECT_EQ(cd.disc->total_sectors, sine_start + 150);

    EXPECT_EQ(ioctl_in(0), kDone);
    EXPECT_EQ(block32(1), 0u);
    EXPECT_EQ(ioctl_in(6), kDone);
    EXPECT_EQ(block32(1), 0x210u);
    EXPECT_EQ(ioctl_in(7), kDone);
    EXPECT_EQ(get<uint16_t>(0x42), 2048);
    EXPECT_EQ(ioctl_in(8), kDone);
    EXPECT_EQ(block32(1), cd.disc->total_sectors);
    EXPECT_EQ(ioctl_in(9), kDone);
    EXPECT_EQ(block(1), 1);
    EXPECT_EQ(ioctl_in(10), kDone);
    EXPECT_EQ(block(1), 1);
    EXPECT_EQ(block(2), 3);
    // The lead-out is reported as the Red Book address of the disc's total sector count.
    EXPECT_EQ(get<uint32_t>(0x43), to_red_book(cd.disc->total_sectors));
    EXPECT_EQ(ioctl_in(11, {1}), kDone);
    EXPECT_EQ(get<uint32_t>(0x42), to_red_book(0));
    // Track 1 is the data track and gets control byte 41h; track 2, an audio track, gets 01h.
    EXPECT_EQ(block(6), 0x41);
    EXPECT_EQ(ioctl_in(11, {2}), kDone);
    EXPECT_EQ(get<uint32_t>(0x42), to_red_book(sine_start));
    EXPECT_EQ(block(6), 0x01);
    // Track 9 does not exist on this three-track disc.
    EXPECT_EQ(ioctl_in(11, {9}), kSectorNotFound);
    EXPECT_EQ(ioctl_in(4), kDone);
    // Pairs of input channel and volume; every volume is 255 from `CdAudio`'s defaults.
    EXPECT_EQ(std::vector<uint8_t>(mem::guest_ptr<uint8_t>(host + 0x41), mem::guest_ptr<uint8_t>(host + 0x49)),
              (std::vector<uint8_t>{0, 255, 1, 255, 2, 255, 3, 255}));
    EXPECT_EQ(ioctl_in(2), kUnknownCommand);
    EXPECT_EQ(ioctl(0x0C, 7), kUnknownCommand);
    EXPECT_EQ(ioctl(0x0C, 0), kDone);
    // 86h is logged in decimal as 134.
    EXPECT_EQ(send(0x86), kUnknownCommand);
    EXPECT_EQ(send(0x83), kDone);
    // A control block outside DOS memory.
    std::memset(mem::guest_ptr<void>(host), 0, 0x18);
    // Offset 0 (cleared) at segment 8000h puts the control block outside DOS memory.
    put<uint16_t>(0x10, 0x8000);
    EXPECT_EQ(send(0x03), kSectorNotFound);
    const auto log = log_text();
    EXPECT_NE(log.find("WARN  MSCDEX IOCTL input 2 not implemented\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  MSCDEX: unknown device command 134\n"), std::string::npos) << log;
}

TEST_F(Requests, PlayDeliversSoxSamplesAcrossTrackEndsAndRefills) {
    cd.disc = open_disc("music.cue");
    ASSERT_TRUE(cd.disc);
    cd.audio = audio::new_mixer();
    // The raw files must fill whole sectors, so 150 played sectors map onto exactly all of sox's
    // samples.
    ASSERT_EQ(images().sine.size(), 90u * disc::kRawSectorBytes);
    ASSERT_EQ(images().sweep.size(), 60u * disc::kRawSectorBytes);
    const uint32_t start = cd.disc->toc[1].start;
    // The busy bit is set because the play is running when the request returns.
    EXPECT_EQ(play(0, start, 150), kDone | kBusy);
    EXPECT_TRUE(audio::has_stream_source(cd.audio));
    // Periods of 1000 frames fall across sector, refill (25 sectors) and track boundaries.
    const auto got = pull(cd.audio, 1000);
    auto want = expected_samples(images().sine, 255, 255);
    const auto sweep = expected_samples(images().sweep, 255, 255);
    want.insert(want.end(), sweep.begin(), sweep.end());
    ASSERT_EQ(got.size(), want.size());
    // Guards against comparing silence with silence: over 10000 samples must exceed 0.5.
    ASSERT_GT(std::ranges::count_if(want, [](float v) { return v > 0.5f; }), 10000);
    // Exact float equality: the source must compute each sample with the same formula as
    // `expected_samples`.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
    EXPECT_FALSE(audio::has_stream_source(cd.audio));
    // The source ended: the next request is no longer busy and the play is over.
    EXPECT_EQ(send(0x83), kDone);
    EXPECT_EQ(current_sector(cd), std::nullopt);
    // 150 sectors at 75 per second give 2.0 s.
    EXPECT_NE(log_text().find(fmt::format("INFO  CD audio: play LBA {} for 150 sectors (2.0 s)\n", start)),
              std::string::npos);
}

TEST_F(Requests, ChannelVolumesScaleLeftAndRight) {
    cd.disc = open_disc("music.cue");
    ASSERT_TRUE(cd.disc);
    cd.audio = audio::new_mixer();
    // Output code 3 with pairs (channel, volume): 0 at 128, 1 at 64, 2 and 3 at 0.
    EXPECT_EQ(ioctl(0x0C, 3, {0, 128, 1, 64, 2, 0, 3, 0}), kDone);
    // Channel 1 in the high byte and channel 0 in the low byte: 64 x 256 + 128 = 16512.
    EXPECT_EQ(cd.volume_word->load(), 64 * 256 + 128);
    EXPECT_EQ(ioctl_in(4), kDone);
    EXPECT_EQ(block(2), 128);
    EXPECT_EQ(block(4), 64);
    EXPECT_EQ(block(6), 0);
    EXPECT_EQ(play(0, cd.disc->toc[2].start, 60), kDone | kBusy);
    // 777-frame periods also fall at odd points inside sectors.
    const auto got = pull(cd.audio, 777);
    const auto want = expected_samples(images().sweep, 128, 64);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
    EXPECT_NE(log_text().find("DEBUG CD audio volume [128, 64, 0, 0]\n"), std::string::npos);
}

TEST_F(Requests, StopAndResumeContinueAtTheSectorReached) {
    cd.disc = open_disc("music.cue");
    ASSERT_TRUE(cd.disc);
    cd.audio = audio::new_mixer();
    const uint32_t start = cd.disc->toc[1].start;
    const auto sine = expected_samples(images().sine, 255, 255);
    // Red Book addressing over the whole 90-sector sine track.
    EXPECT_EQ(play(1, to_red_book(start), 90), kDone | kBusy);
    // The limit is exactly 10 sectors of frames, so the shared sector counter reads start + 10.
    auto first = pull(cd.audio, 1000, 10 * kFramesPerSector);
    ASSERT_EQ(first.size(), 10u * kSamplesPerSector);
    EXPECT_EQ(current_sector(cd), start + 10);
    // Code 1 with addressing byte 0 reports the position as an LBA at 42h; the play still runs, so
    // the status is busy.
    EXPECT_EQ(ioctl_in(1, {0}), kDone | kBusy);
    EXPECT_EQ(get<uint32_t>(0x42), start + 10);

    EXPECT_EQ(send(0x85), kDone);  // STOP
    EXPECT_FALSE(audio::has_stream_source(cd.audio));
    EXPECT_EQ(ioctl_in(15), kDone);
    // After STOP the paused flag is 1, and the resumable range is the original play's start and
    // end as Red Book addresses.
    EXPECT_EQ(get<uint16_t>(0x41), 1);
    EXPECT_EQ(get<uint32_t>(0x43), to_red_book(start));
    EXPECT_EQ(get<uint32_t>(0x47), to_red_book(start + 90));

    EXPECT_EQ(send(0x88), kDone | kBusy);  // RESUME
    auto second = pull(cd.audio, 1000, 5 * kFramesPerSector);
    // A second RESUME does nothing: the play goes on where it was.
    EXPECT_EQ(send(0x88), kDone | kBusy);
    auto rest = pull(cd.audio, 1000);
    second.insert(second.end(), rest.begin(), rest.end());
    // The two halves together equal the sine from sector 10 on, so RESUME continued at the sector
    // reached, with no gap and no repeat.
    ASSERT_EQ(second.size(), sine.size() - first.size());
    for (size_t i = 0; i < second.size(); ++i) ASSERT_EQ(second[i], sine[first.size() + i]) << i;
    EXPECT_EQ(ioctl_in(15), kDone);
    // The play ended by itself, so the paused flag is back to 0.
    EXPECT_EQ(get<uint16_t>(0x41), 0);
    // STOP when nothing plays clears the paused flag; RESUME then does nothing.
    EXPECT_EQ(send(0x85), kDone);
    EXPECT_EQ(send(0x88), kDone);
    EXPECT_FALSE(audio::has_stream_source(cd.audio));
}

// Without sound output the play runs on the clock: 75 sectors a second.
TEST_F(Requests, SilentPlayFollowsTheClock) {
    cd.disc = open_disc("music.cue");
    ASSERT_TRUE(cd.disc);
    std::chrono::nanoseconds now{5'000'000'000};
    // The driver reads this lambda instead of `events::elapsed`, so the test sets the time by
    // hand.
    cd.clock = [&now] { return now; };
    const uint32_t start = cd.disc->toc[1].start;
    EXPECT_EQ(play(0, start, 90), kDone | kBusy);
    // 85 x 10^9 / 75 ns is 85 sectors' worth; the extra 1000 ns keeps integer division from
    // landing on 84.
    now += std::chrono::nanoseconds(85'000'000'000 / 75 + 1000);  // 85 sectors
    EXPECT_EQ(ioctl_in(12), kDone | kBusy);
    // The control byte is audio (01h), the track is 2 and the index is 1, with the time relative
    // to the track start in bytes 4..6.
    EXPECT_EQ(block(1), 0x01);
    EXPECT_EQ(block(2), 0x02);
    EXPECT_EQ(block(3), 1);
    // 85 = 75 + 10, so 1 second and 10 frames.
    EXPECT_EQ(block(4), 0);   // 85 sectors: 00:01:10
    EXPECT_EQ(block(5), 1);
    EXPECT_EQ(block(6), 10);
    const uint32_t absolute = to_red_book(start + 85);
    EXPECT_EQ(block(8), (absolute >> 16) & 0xFF);
    EXPECT_EQ(block(9), (absolute >> 8) & 0xFF);
    EXPECT_EQ(block(10), absolute & 0xFF);
    // Addressing byte 1 reports the same position in Red Book form.
    EXPECT_EQ(ioctl_in(1, {1}), kDone | kBusy);
    EXPECT_EQ(get<uint32_t>(0x42), absolute);
    // Five more sectors make 90, the end of the range, so the next request is no longer busy.
    now += std::chrono::nanoseconds(5'000'000'000 / 75);  // the end
    EXPECT_EQ(send(0x83), kDone);
    EXPECT_EQ(current_sector(cd), std::nullopt);
}

TEST(CdAudioAddress, RedBook) {
    // Red Book counts 150 frames (two seconds) before LBA 0.
    EXPECT_EQ(from_red_book(0x000200), 0u);  // 00:02:00
    EXPECT_EQ(to_red_book(0), 0x000200u);
    // 20100 + 150 = 20250 frames = 270 s = 4 min 30 s, 0 frames.
    EXPECT_EQ(to_red_book(20100), (4u << 16) | (30u << 8) | 0u);  // 20250 = 4:30:00
    // The round trip crosses frame, second and minute boundaries and a large address.
    for (uint32_t lba : {0u, 1u, 74u, 75u, 4349u, 20100u, 333000u}) EXPECT_EQ(from_red_book(to_red_book(lba)), lba);
}

// PLAY over a data track would send its bytes to the speakers as noise: it is refused.
TEST_F(Requests, PlayOverADataTrackIsRefused) {
    cd.disc = open_disc("music.cue");
    ASSERT_TRUE(cd.disc);
    cd.audio = audio::new_mixer();
    const uint32_t sine_start = cd.disc->toc[1].start;
    // A running play is set up first, to show that refused requests leave it alone.
    EXPECT_EQ(play(0, sine_start, 10), kDone | kBusy);
    EXPECT_EQ(play(0, 0, 75), kGeneralFailure | kBusy);
    EXPECT_EQ(play(1, 0x000200, 75), kGeneralFailure | kBusy);  // 00:02:00 is LBA 0, data
    // sine_start - 1 is the last data sector, so this range touches the data track by one sector.
    EXPECT_EQ(play(0, sine_start - 1, 10), kGeneralFailure | kBusy);
    // The play that was running goes on untouched.
    EXPECT_EQ(ioctl_in(15), kDone | kBusy);
    EXPECT_EQ(get<uint32_t>(0x43), to_red_book(sine_start));
    EXPECT_TRUE(audio::has_stream_source(cd.audio));

    // A fresh state with a data-only disc and no mixer, so nothing plays and no busy bit is set.
    cd = CdAudio{};
    cd.disc = open_disc("data.iso");
    EXPECT_EQ(play(0, 20, 75), kGeneralFailure);
    // A refused play is not recorded as the last PLAY request.
    EXPECT_EQ(cd.last_start, 0u);
    EXPECT_NE(log_text().find("WARN  CD audio: play LBA 20 for 75 sectors refused: it covers a data track\n"),
              std::string::npos);
}

}  // namespace
}  // namespace qv::cdaudio
