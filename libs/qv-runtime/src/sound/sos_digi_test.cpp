/*
 * Tests the SOS digital-audio handlers by calling the game's patched routine sites on a loaded
 * sound test program. The driver's clock and deterministic switch read fixture fields, so each
 * test sets the time itself. Start records are built in host memory and passed by their 32-bit
 * address. Results are checked through return values, the SosDigi slots, the mixer's voices and
 * the text of runtime.log. Free-standing tests cover sample conversion, the gain table, the
 * conversion cache and a refused installation.
 */
#include "sound/sos_digi.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "sound/sound_test_program.hpp"
#include "testing.hpp"

namespace qv::sos_digi {
namespace {

using runtime::testing::address_of;
using runtime::testing::call_site;
using runtime::testing::LoadedMachine;

// Link addresses of the routine sites; call_site maps each one to its host address in the loaded
// program before calling it.
constexpr uint32_t kInitDriver = 0xD7005;
constexpr uint32_t kMasterVolume = 0xD8267;
constexpr uint32_t kStart = 0xD88CD;
constexpr uint32_t kStop = 0xD8A4B;
constexpr uint32_t kDone = 0xD8826;
constexpr uint32_t kGetId = 0xD86F8;
constexpr uint32_t kSetVolume = 0xD82A0;
constexpr uint32_t kGetVolume = 0xD8328;
constexpr uint32_t kSetPan = 0xD848A;
constexpr uint32_t kGetPan = 0xD8510;
constexpr uint32_t kSetRate = 0xD8586;
constexpr uint32_t kGetRate = 0xD860C;

// A start record as the game fills it.
struct Record {
    // Sized by kRecordSize; set copies four bytes in host byte order with no bounds check, so each
    // offset plus 4 must stay within the array.
    std::array<uint8_t, kRecordSize> bytes{};
    void set(uint32_t offset, uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); }
};

// Builds a record with full volume in both halves and pan 0x8000, which the gains table maps to
// left 32767/32768 and right 1.0. The data address is the vector's host pointer cut to 32 bits, so
// the vector must outlive every call that reads the record.
Record record_for(const std::vector<uint8_t>& data, uint32_t rate, uint32_t bits = 8, uint32_t channels = 1,
                  uint32_t loops = 0, uint32_t id = 0x51) {
    Record r;
    r.set(field::kData, address_of(data.data()));
    r.set(field::kLength, static_cast<uint32_t>(data.size()));
    r.set(field::kSampleId, id);
    r.set(field::kVolume, 0x7FFF7FFF);
    r.set(field::kLoopCount, loops);
    r.set(field::kRate, rate);
    r.set(field::kBits, bits);
    r.set(field::kChannels, channels);
    r.set(field::kPan, 0x8000);
    return r;
}

class SosDigiTest : public ::testing::Test {
protected:
    // Opens the log at Debug level in the temporary folder so log_text can read INFO and WARN
    // lines. The driver gets a new mixer, and its hooks capture this, so a test moves time by
    // assigning now.
    void SetUp() override {
        log::open(dir / "runtime.log", log::Debug);
        m.machine->sos = SosDigi(audio::new_mixer());
        m.machine->sos.clock = [this] { return now; };
        m.machine->sos.deterministic = [this] { return deterministic; };
        // install patches the sites and every later call_site depends on it, so a failure stops
        // the test here.
        ASSERT_TRUE(install(*m.machine).has_value());
    }
    void TearDown() override {
        // in_between_frame lives outside the fixture; clearing it here keeps a test that fails
        // midway from silencing the next one.
        in_between_frame = false;
        log::close();
    }
    std::string log_text() {
        // Flushes first so lines written since the last read are in the file.
        log::flush();
        std::ifstream in(dir / "runtime.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Start takes the record's address in edx and returns the slot number, or kNoSlot.
    uint32_t start(const Record& r) { return call_site(m, kStart, 0, address_of(r.bytes.data())); }
    SosDigi& sos() { return m.machine->sos; }

    qv::testing::TempDir dir;
    LoadedMachine m{runtime::testing::sound_program()};
    std::chrono::nanoseconds now{0};
    bool deterministic = false;
};

// 8-bit unsigned input centres on 0x80, so 0x00 gives -1 and 0xFF gives 127/128; signed bytes take
// 0x80 as -1. 16-bit input is little-endian, so 00 80 is 0x8000: -1 when signed, 0 when unsigned.
// A trailing odd byte yields no sample.
TEST(SosDigiConvert, SampleTable) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t bits;
        bool is_unsigned;
        std::vector<float> want;
    };
    const Case cases[] = {
        {{0x80, 0x00, 0xFF}, 8, true, {0.0f, -1.0f, 0.9921875f}},
        {{0x80, 0x7F, 0x00}, 8, false, {-1.0f, 0.9921875f, 0.0f}},
        {{0x00, 0x80, 0xFF, 0x7F, 0x01}, 16, false, {-1.0f, 32767.0f / 32768.0f}},  // odd byte ignored
        {{0x00, 0x80, 0x00, 0x00}, 16, true, {0.0f, -1.0f}},
    };
    for (const auto& c : cases) EXPECT_EQ(convert(c.data, c.bits, c.is_unsigned), c.want);
}

// Left follows the volume's high half and right its low half, each scaled by the master. The rows
// fit pan p, on its low 16 bits, giving right min(p/32768, 1) and left min((0xFFFF - p)/32768, 1).
// So 0x12345678 gives right 0x5678/32768 and a left clamped to 1.
TEST(SosDigiGains, PanAndVolumeTable) {
    struct Case {
        uint32_t master, volume, pan;
        float left, right;
    };
    const Case cases[] = {
        {0x7FFF, 0x7FFF7FFF, 0x8000, 32767.0f / 32768.0f, 1.0f},
        {0x7FFF, 0x7FFF7FFF, 0, 1.0f, 0.0f},
        {0x7FFF, 0x7FFF7FFF, 0xFFFF, 0.0f, 1.0f},
        {0x7FFF, 0x7FFF7FFF, 0x12345678, 1.0f, 0x5678 * 0x1p-15f},
        {0, 0x7FFF7FFF, 0x8000, 0.0f, 0.0f},
        {0x7FFF, 0x00007FFF, 0x8000, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SampleSlot slot;
        slot.set_word(field::kVolume, c.volume);
        slot.set_word(field::kPan, c.pan);
        const auto [l, r] = slot_gains(slot, c.master);
        EXPECT_FLOAT_EQ(l, c.left);
        EXPECT_FLOAT_EQ(r, c.right);
    }
}

// The routines through their patched sites: driver, master volume, a start, its fields, done.
TEST_F(SosDigiTest, TheGameCallsThroughThePatchedSites) {
    // The INFO line shows what the handler reads: word 0 is the device, word 1 the rate and byte
    // offset 0x44 the buffer size. The handler writes a routine address at byte offset 0x108.
    std::array<uint32_t, 0x44> driver{};
    driver[0] = 0xE;
    driver[1] = 22050;
    driver[0x44 / 4] = 0xB000;
    // Starts nonzero, so the check below proves the handler wrote 0.
    uint32_t handle = 0xDEAD;
    EXPECT_EQ(call_site(m, kInitDriver, address_of(driver.data()), address_of(&handle)), 0u);
    EXPECT_EQ(handle, 0u);
    EXPECT_NE(driver[0x108 / 4], 0u);
    // The written routine is callable from the guest and returns its eax argument unchanged.
    EXPECT_EQ(guest::call_regs(driver[0x108 / 4], 5, 0, 0, 0), 5u);  // returns at once
    EXPECT_NE(log_text().find("INFO  sosDIGIInitDriver: device 0xe, rate 22050 Hz, buffer 0xb000 -> native mixer\n"),
              std::string::npos);

    // Returns the previous master volume and keeps the low 16 bits of edx, so 0x12345 becomes
    // 0x2345.
    EXPECT_EQ(call_site(m, kMasterVolume, 0, 0x12345), 0x7FFFu);
    EXPECT_EQ(sos().master_volume, 0x2345u);
    EXPECT_EQ(call_site(m, kMasterVolume, 0, 0x7FFF), 0x2345u);

    const std::vector<uint8_t> data = {1, 0, 2, 0, 3, 0, 4, 0};  // 16-bit signed stereo: 2 frames
    const Record r = record_for(data, 22050, 16, 2, 0, 0x77);
    // Eight bytes of 16-bit stereo are 8 / (2 * 2) = 2 frames, stored as the slot's length. The
    // slot's voice is 1, while 0 means no voice.
    EXPECT_EQ(start(r), 0u);
    EXPECT_EQ(sos().slots[0].length, 2u);
    EXPECT_EQ(sos().slots[0].voice, 1u);
    EXPECT_TRUE(audio::is_voice_playing(sos().audio, 1));
    EXPECT_EQ(call_site(m, kDone, 0, 0), 0u);
    EXPECT_EQ(call_site(m, kGetId, 0, 0), 0x77u);
    EXPECT_EQ(call_site(m, kGetVolume, 0, 0), 0x7FFF7FFFu);
    // Setters take the handle in edx and the value in ebx and return 0; the getters read back the
    // stored word.
    EXPECT_EQ(call_site(m, kSetPan, 0, 0, 0x12345678), 0u);
    EXPECT_EQ(call_site(m, kGetPan, 0, 0), 0x12345678u);
    EXPECT_EQ(call_site(m, kSetVolume, 0, 0, 0x40004000), 0u);
    EXPECT_EQ(call_site(m, kGetVolume, 0, 0), 0x40004000u);
    EXPECT_EQ(call_site(m, kSetRate, 0, 0, 11025), 0u);
    EXPECT_EQ(call_site(m, kGetRate, 0, 0), 11025u);
    {
        const std::lock_guard lock(sos().audio->mutex);
        // Voice 1 is index 0 in the mixer's list. The rate change reached it, and its right gain
        // is pan 0x5678/32768 times volume 0x4000/32767 times master 0x7FFF/32767.
        const audio::Voice& v = sos().audio->state.voices.at(0);
        EXPECT_EQ(v.rate, 11025u);
        EXPECT_EQ(v.channels, 2u);
        EXPECT_FLOAT_EQ(v.gain_right, std::min(0x5678 * 0x1p-15f, 1.0f) * ((0x4000 / 32767.0f) * (0x7FFF / 32767.0f)));
    }
    // Bad handles and unused slots.
    for (uint32_t site : {kDone, kGetId, kStop, kGetVolume, kSetRate}) EXPECT_EQ(call_site(m, site, 0, 40), 10u);
    // Handle 40 is out of range and gets 10 from every routine above. Handle 5 is in range but
    // unused: done reports 1, the id query 10 and stop 0.
    EXPECT_EQ(call_site(m, kDone, 0, 5), 1u);
    EXPECT_EQ(call_site(m, kGetId, 0, 5), 10u);
    EXPECT_EQ(call_site(m, kStop, 0, 5), 0u);
    // Stopping slot 0 makes it report done.
    EXPECT_EQ(call_site(m, kStop, 0, 0), 0u);
    EXPECT_EQ(call_site(m, kDone, 0, 0), 1u);
    EXPECT_NE(log_text().find("INFO  sosDIGIStartSample -> 0: record ["), std::string::npos);
    EXPECT_NE(log_text().find("data [01, 00, 02, 00, 03, 00, 04, 00]\n"), std::string::npos);
}

// More than 32 looping starts: the 33rd finds no slot; a stopped looping sample frees its slot,
// in deterministic mode too.
TEST_F(SosDigiTest, ThirtyTwoSlotsAndStoppedLoopsFreeTheirSlot) {
    // Both passes share the fixture, so each begins by stopping every slot, which frees the ones
    // the first pass filled.
    for (bool det : {false, true}) {
        SCOPED_TRACE(det);
        deterministic = det;
        for (uint32_t i = 0; i < kSlots; ++i) call_site(m, kStop, 0, i);
        const std::vector<uint8_t> data(100, 0x40);
        // kLoopForever keeps each voice going, so no slot frees itself during the pass.
        const Record r = record_for(data, 11025, 8, 1, kLoopForever);
        for (uint32_t i = 0; i < kSlots; ++i) EXPECT_EQ(start(r), i);
        // All kSlots are taken, so the next start fails.
        EXPECT_EQ(start(r), kNoSlot);
        EXPECT_EQ(audio::voice_count(sos().audio), 32u);
        // Ten seconds is far past the 100-byte sample's length at 11025 Hz, yet a looping slot
        // still reports not done.
        now += std::chrono::seconds(10);
        EXPECT_EQ(call_site(m, kDone, 0, 7), 0u);
        EXPECT_EQ(call_site(m, kStop, 0, 7), 0u);
        EXPECT_EQ(call_site(m, kDone, 0, 7), 1u);
        // The freed slot 7 is the one reused, and the voice count is back at 32.
        EXPECT_EQ(start(r), 7u);
        EXPECT_EQ(audio::voice_count(sos().audio), 32u);
        EXPECT_EQ(sos().cache.conversions(), 1u);  // one converted buffer serves every start
    }
}

// Deterministic mode: a sample plays for its length on the game's clock, whatever the mixer
// does; the rate change switches the bookkeeping at the moment of the change.
TEST_F(SosDigiTest, DeterministicPlayFollowsTheGamesClock) {
    deterministic = true;
    // 22050 one-byte mono frames at 22050 Hz last exactly 1 s on the fixture clock.
    const std::vector<uint8_t> data(22050, 0);
    const Record r = record_for(data, 22050);
    EXPECT_EQ(start(r), 0u);
    now = std::chrono::milliseconds(999);
    EXPECT_EQ(call_site(m, kDone, 0, 0), 0u);
    EXPECT_EQ(call_site(m, kStop, 0, 0), 0u);  // silences the voice, does not shorten the play
    EXPECT_EQ(call_site(m, kDone, 0, 0), 0u);
    now = std::chrono::milliseconds(1000);
    EXPECT_EQ(call_site(m, kDone, 0, 0), 1u);

    EXPECT_EQ(start(r), 0u);  // at 1.0 s
    now = std::chrono::milliseconds(1500);  // half played at 22050 Hz
    // At 1.5 s, 11025 frames remain; at 11025 Hz they take 1 s more, so the end moves from 2.0 s
    // to 2.5 s.
    EXPECT_EQ(call_site(m, kSetRate, 0, 0, 11025), 0u);
    now = std::chrono::milliseconds(2490);
    EXPECT_EQ(call_site(m, kDone, 0, 0), 0u);
    now = std::chrono::milliseconds(2500);
    EXPECT_EQ(call_site(m, kDone, 0, 0), 1u);
}

// Bad pointers from the game: no data, a WARN line, no crash.
TEST_F(SosDigiTest, BadPointersAreNoData) {
    // A low address and one near the top of the 32-bit range: neither record is read, and no slot
    // is used.
    EXPECT_EQ(call_site(m, kStart, 0, 0x10), kNoSlot);
    EXPECT_EQ(call_site(m, kStart, 0, 0xFFFFFF80), kNoSlot);
    // A record whose data points at an unreadable address: the slot is taken, but no voice is
    // made.
    Record r;
    r.set(field::kData, 0x20);
    r.set(field::kLength, 1000);
    r.set(field::kRate, 11025);
    EXPECT_EQ(start(r), 0u);  // the slot is filled, without a voice
    EXPECT_EQ(sos().slots[0].voice, 0u);
    EXPECT_EQ(audio::voice_count(sos().audio), 0u);
    // Both the record pointer and the handle pointer are unwritable; the call still returns 0, and
    // each gets its own WARN line.
    EXPECT_EQ(call_site(m, kInitDriver, 0x30, 0x40), 0u);
    const std::string text = log_text();
    EXPECT_NE(text.find("WARN  sosDIGIStartSample: start record 0x10 is not readable memory; no sample started\n"),
              std::string::npos);
    EXPECT_NE(text.find("WARN  sosDIGIStartSample: sample data 0x20 (1000 bytes) is not readable memory; no sound\n"),
              std::string::npos);
    EXPECT_NE(text.find("WARN  sosDIGIInitDriver: driver handle pointer 0x40 is not writable memory; not written\n"),
              std::string::npos);
    EXPECT_NE(text.find("WARN  sosDIGIInitDriver: driver record 0x30 is not writable memory; ignored\n"),
              std::string::npos);
}

// During an in-between frame the game's sound calls do nothing.
TEST_F(SosDigiTest, InBetweenFramesChangeNothing) {
    const std::vector<uint8_t> data(10, 1);
    const Record r = record_for(data, 11025);
    EXPECT_EQ(start(r), 0u);
    // While this is set, start gives kNoSlot and the volume calls return 0 without storing
    // anything, so the checks below still read the earlier values.
    in_between_frame = true;
    EXPECT_EQ(start(r), kNoSlot);
    EXPECT_EQ(call_site(m, kSetVolume, 0, 0, 5), 0u);
    EXPECT_EQ(call_site(m, kMasterVolume, 0, 5), 0u);
    EXPECT_EQ(call_site(m, kGetVolume, 0, 0), 0x7FFF7FFFu);
    EXPECT_EQ(sos().master_volume, 0x7FFFu);
    in_between_frame = false;
}

// The cache: one buffer per sample; memory reused for another sample drops the old entry; a
// changed sample is converted again; the cache keeps a bounded number of bytes.
TEST(SosDigiCache, ReuseChangeAndBound) {
    // Every byte is 7, so the cache must notice a change of content at the same address, as the
    // check after memory[10] = 9 shows.
    std::vector<uint8_t> memory(4096, 7);
    const uint32_t base = address_of(memory.data());
    // The bound is 3000 floats; 8-bit samples convert to one float per byte, so a 1000-byte sample
    // costs 1000 floats.
    SampleCache cache(3000 * sizeof(float));
    const auto a = cache.get(std::span(memory).first(1000), base, 8, false);
    EXPECT_EQ(cache.get(std::span(memory).first(1000), base, 8, false), a);
    EXPECT_EQ(cache.conversions(), 1u);
    memory[10] = 9;  // the game wrote new data at the same place
    // The changed buffer replaces the old entry instead of adding a second one.
    const auto b = cache.get(std::span(memory).first(1000), base, 8, false);
    EXPECT_NE(b, a);
    EXPECT_EQ(cache.size(), 1u);
    // Another sample starting inside the first one's bytes replaces it.
    cache.get(std::span(memory).subspan(500, 200), base + 500, 8, false);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 200 * sizeof(float));
    // The bound: the least recently started entries go.
    cache.get(std::span(memory).subspan(1000, 1500), base + 1000, 8, false);
    cache.get(std::span(memory).subspan(2500, 1500), base + 2500, 8, false);
    EXPECT_LE(cache.bytes(), 3000 * sizeof(float));
    EXPECT_EQ(cache.size(), 2u);
    // Larger than the whole cache: converted, not kept.
    const auto big = cache.get(std::span(memory).first(4000), base, 8, false);
    EXPECT_EQ(big->size(), 4000u);
    EXPECT_LE(cache.bytes(), 3000 * sizeof(float));
}

// One changed prologue byte refuses the installation and leaves the later sites alone.
TEST(SosDigiInstall, OneChangedByteIsRefused) {
    LoadedMachine m(runtime::testing::sound_program());
    // Flips the low bit of the third prologue byte at index 13, the start routine. Install checks
    // the sites in order and stops at the first mismatch, after 13 hooks.
    m.machine->build.sites.sos_digi[13][2] ^= 1;  // sosDIGIStartSample
    const auto r = install(*m.machine);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "hook sosDIGIStartSample at 0xd88cd: original bytes differ (expected 53 51 57 57 55, found "
                         "53 51 56 57 55)");
    EXPECT_EQ(m.machine->hooks.size(), 13u);
    // The stop routine comes after the failing site, so its prologue still holds the unpatched
    // bytes.
    EXPECT_EQ(m.bytes(kStop, 5), (std::vector<uint8_t>{0x53, 0x51, 0x56, 0x57, 0x55}));
}

}  // namespace
}  // namespace qv::sos_digi
