#include "glide/ui2d.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "glide/glide.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/test_program.hpp"
#include "memory.hpp"
#include "testing.hpp"

namespace qv::ui2d {
namespace {

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(Ui2d, RowMapRepeatsRowsByTheDda) {
    const auto m = row_map(200, 240);
    ASSERT_EQ(m.size(), 240u);
    EXPECT_EQ(m[0], 0u);
    EXPECT_EQ(m[1], 1u);
    EXPECT_EQ(m[2], 2u);
    EXPECT_EQ(m[239], 198u);
    // The step floor(199 x 65536 / 240) = 54340 in 16.16: row n shows floor((n + 1) x step / 65536).
    for (uint32_t n = 0; n < 240; ++n) EXPECT_EQ(m[n], (uint64_t{n + 1} * 54340) >> 16) << n;

    const auto same = row_map(240, 240);
    for (uint32_t n = 0; n < 240; ++n) EXPECT_EQ(same[n], n);
    const auto fewer = row_map(10, 4);
    EXPECT_EQ(fewer, (std::vector<uint32_t>{0, 1, 2, 3}));
    const auto more_than_source = row_map(3, 3);
    EXPECT_EQ(more_than_source, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(row_map(0, 3), (std::vector<uint32_t>{0, 0, 0}));
}

TEST(Ui2d, UiScalingAsksForTheGamesPicturesOnlyWithTheWordItself) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"original", true}, {"ORIGINAL", true}, {"Original", true}, {"original ", false}, {" original", false},
        {"orig", false},    {"", false},        {std::nullopt, false},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(asks_original(value), want) << value.value_or("(unset)");
}

// Run-length data: 32-bit counts, a negative count skips its magnitude forwards, a positive
// one is followed by its pixel bytes, 0 ends the data.
struct RunCase {
    const char* name;
    std::vector<int32_t> counts;  // with -1000 - n standing for the literal bytes n..: see below
    uint64_t pixels;
    std::optional<std::vector<std::pair<uint32_t, uint8_t>>> want;
};

std::vector<uint8_t> encode(const std::vector<int32_t>& items) {
    // Items: counts, and for each positive count its bytes follow as values 0x100 + byte.
    std::vector<uint8_t> out;
    for (const int32_t item : items) {
        if (item >= 0x100 && item <= 0x1FF) {
            out.push_back(static_cast<uint8_t>(item - 0x100));
        } else {
            const auto* b = reinterpret_cast<const uint8_t*>(&item);
            out.insert(out.end(), b, b + 4);
        }
    }
    return out;
}

TEST(Ui2d, RunLengthDecodingTable) {
    using Pixels = std::vector<std::pair<uint32_t, uint8_t>>;
    const RunCase cases[] = {
        {"literals", {2, 0x105, 0x106, 0}, 10, Pixels{{0, 5}, {1, 6}}},
        {"skip then literals", {-3, 2, 0x107, 0x108, 0}, 10, Pixels{{3, 7}, {4, 8}}},
        {"skips add up forwards", {1, 0x101, -4, -2, 1, 0x102, 0}, 10, Pixels{{0, 1}, {7, 2}}},
        {"skip past the end is harmless", {1, 0x101, -100, 0}, 10, Pixels{{0, 1}}},
        {"a row that leaves the picture", {-8, 3, 0x101, 0x102, 0x103, 0}, 10, std::nullopt},
        {"no end mark", {2, 0x101, 0x102}, 10, std::nullopt},
        {"literal bytes missing", {5, 0x101}, 10, std::nullopt},
        {"empty picture", {0}, 0, Pixels{}},
    };
    for (const auto& c : cases) {
        const auto data = encode(c.counts);
        const uint32_t start = address(data.data());
        const auto got = decode_run_length(start, start + static_cast<uint32_t>(data.size()), c.pixels);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        Pixels pixels;
        for (const auto& p : *got) pixels.emplace_back(p.position, p.value);
        EXPECT_EQ(pixels, *c.want) << c.name;
    }
}

TEST(Ui2d, RunLengthDecodingStopsAfterAMillionRuns) {
    std::vector<int32_t> skips(kMaxRuns + 1, -1);
    skips.push_back(0);
    const uint32_t start = address(skips.data());
    EXPECT_FALSE(decode_run_length(start, start + static_cast<uint32_t>(skips.size() * 4), 1u << 30));
    skips[kMaxRuns - 1] = 0;
    EXPECT_TRUE(decode_run_length(start, start + static_cast<uint32_t>(skips.size() * 4), 1u << 30));
}

TEST(Ui2d, Rgb565BecomesRgba8WithTransparentZero) {
    std::vector<uint16_t> palette(256, 0);
    palette[0] = 0xFFFF;
    palette[1] = 0xF800;  // red
    palette[2] = 0x07E0;  // green
    palette[3] = 0x001F;  // blue
    palette[4] = 0x8410;  // 16, 32, 16 of 31, 63, 31
    const uint8_t pixels[] = {0, 1, 2, 3, 4};
    const auto clear = to_rgba(pixels, palette, false);
    EXPECT_EQ(clear, (std::vector<uint32_t>{0, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF848284}));
    EXPECT_EQ(to_rgba(pixels, palette, true)[0], 0xFFFFFFFFu);
}

TEST(Ui2d, ConvertedPicturesAreCachedByTheirHash) {
    UiPictures ui;
    register_source(ui, 0x1000, 2, 1, 1, {1, 0}, std::nullopt);
    const auto& source = *ui.sources.at(0x1000);
    std::vector<uint16_t> palette(256, 0xF800);
    const auto a = converted_picture(ui, source, palette, false);
    const auto b = converted_picture(ui, source, palette, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->pixels, (std::vector<uint32_t>{0xFF0000FF, 0}));
    EXPECT_NE(converted_picture(ui, source, palette, true), a);
    palette[1] = 0x001F;
    EXPECT_NE(converted_picture(ui, source, palette, false)->hash, a->hash);
    // The hash: FNV-1a over whole values (sequence, opaque-zero flag, palette entries).
    uint64_t h = 0xCBF29CE484222325ull;
    h = (h ^ 1) * 0x100000001B3ull;
    h = (h ^ 0) * 0x100000001B3ull;
    for (const uint16_t e : palette) h = (h ^ e) * 0x100000001B3ull;
    EXPECT_EQ(picture_hash(1, false, palette), h);
}

TEST(Ui2d, SourcesAreReplacedRekeyedAndEvictedOldestFirst) {
    UiPictures ui;
    register_source(ui, 1, 4, 2, 2, std::vector<uint8_t>(8, 1), std::nullopt);
    register_source(ui, 1, 2, 2, 2, std::vector<uint8_t>(4, 1), std::nullopt);
    EXPECT_EQ(ui.byte_total, 4u);
    EXPECT_TRUE(rekey_source(ui, 1, 2, std::vector<uint16_t>(256, 7)));
    EXPECT_FALSE(ui.sources.contains(1));
    ASSERT_TRUE(ui.sources.contains(2));
    EXPECT_TRUE(ui.sources.at(2)->palette);
    EXPECT_EQ(ui.sources.at(2)->sequence, 3u);
    EXPECT_FALSE(rekey_source(ui, 1, 3, std::nullopt));

    const uint32_t big = 33u << 20;
    register_source(ui, 10, 1024, big / 1024, big / 1024, std::vector<uint8_t>(big), std::nullopt);
    register_source(ui, 11, 1024, big / 1024, big / 1024, std::vector<uint8_t>(big), std::nullopt);
    register_source(ui, 12, 1024, big / 1024, big / 1024, std::vector<uint8_t>(big), std::nullopt);
    // 99 MiB and 4 bytes: the oldest go until 48 MiB or less remain.
    EXPECT_FALSE(ui.sources.contains(2));
    EXPECT_FALSE(ui.sources.contains(10));
    EXPECT_FALSE(ui.sources.contains(11));
    EXPECT_TRUE(ui.sources.contains(12));
    EXPECT_EQ(ui.byte_total, big);
}

TEST(Ui2d, VerificationComparesTheStretchedCopyWithTheRowDda) {
    SourcePicture s;
    s.width = 3;
    s.rows = 2;
    s.stretched_rows = 3;
    s.pixels = {1, 2, 3, 4, 5, 6};
    // row_map(2, 3): rows 0, 0, 0 (the DDA's step (1 << 16) / 3 never carries into row 1).
    EXPECT_EQ(row_map(2, 3), (std::vector<uint32_t>{0, 0, 0}));
    platform::MemoryRequest request;
    request.size = 0x1000;
    const auto block = platform::allocate(request);  // guest memory, known to be readable
    ASSERT_TRUE(block) << block.error();
    auto* stretched = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(*block));
    const uint8_t copy[] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
    std::memcpy(stretched, copy, sizeof copy);
    EXPECT_TRUE(verify_sprite(s, *block));
    stretched[4] = 9;
    EXPECT_FALSE(verify_sprite(s, *block));
    EXPECT_FALSE(verify_sprite(s, *block + 0x1000 - 4));  // rows that leave the readable block
    ASSERT_TRUE(platform::release(*block));
}

// The run-length blit in a machine whose image holds the frame buffer's address (link 0x14738C)
// and pitch (0xC448C), with the frame buffer locked for writing: a 4 x 2 mirror frame drawn at
// the frame buffer's start.
class RunLengthBlit : public ::testing::Test {
protected:
    static runtime::testing::Program program() {
        runtime::testing::Program p;
        p.code.assign(0xC5000, 0xCC);  // code from link 0x10000 to 0xD5000
        p.data_link = 0xD5000;
        p.data_size = 0x80000;  // data to 0x155000
        return p;
    }
    void SetUp() override {
        ASSERT_TRUE(loaded.machine);
        auto& m = *loaded.machine;
        m.glide = glide::new_state({}, nullptr, lfb::make_heap_lfb());
        m.glide->lfb.locked = true;
        set_keep_game_pictures(false);
        platform::MemoryRequest request;
        request.size = 0x1000;
        const auto block = platform::allocate(request);
        ASSERT_TRUE(block) << block.error();
        data = *block;
        palette = *block + 0x800;
        for (uint32_t i = 0; i < 256; ++i) reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(palette))[i] = 0xF800;
        register_source(pictures(m), data, 4, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt);
        set_pitch(2048);
        write_runs(2048 / 2);
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(loaded.host(kFrameBufferLink))), &base, 4);
    }
    void TearDown() override { ASSERT_TRUE(platform::release(data)); }
    void set_pitch(uint32_t bytes) {
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(loaded.host(kPitchLink))), &bytes, 4);
    }
    // The source's two rows at the starts of two frame-buffer rows.
    void write_runs(uint32_t pitch) {
        const int32_t runs[] = {4, 0x04030201, -static_cast<int32_t>(pitch - 4), 4, 0x08070605, 0};
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(data)), runs, sizeof runs);
    }
    void blit() {
        hooks::HookRegs regs{};
        regs.eax = base;
        regs.edx = data;
        regs.ebx = palette;
        hooks::HookAction action;
        on_run_length_blit(action, *loaded.machine, regs, 0x1234);
        EXPECT_EQ(action.kind, hooks::HookAction::Kind::Continue);
    }
    auto& items() { return loaded.machine->glide->lfb.items; }

    runtime::testing::LoadedMachine loaded{program()};
    uint32_t base = 0x00400000;
    uint32_t data = 0;
    uint32_t palette = 0;
};

TEST_F(RunLengthBlit, DrawsTheSourceAndMarksItsPixels) {
    blit();
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].x1, 4);
    EXPECT_EQ(items()[0].y1, 2);
    EXPECT_EQ(loaded.machine->glide->lfb.marked, (lfb::MarkRect{0, 0, 4, 2}));
}

// A frame buffer pitch wider than the frame buffer is a bad value: the picture stays with the
// frame buffer (one warning for the run), and the source is still good for a later blit.
TEST_F(RunLengthBlit, APitchWiderThanTheFrameBufferIsRefusedWithOneWarning) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Warn);
    const uint32_t wide = 0x7FFF0000;
    set_pitch(wide);
    write_runs(wide / 2);
    blit();
    blit();
    EXPECT_TRUE(items().empty());
    EXPECT_FALSE(loaded.machine->glide->lfb.marked.has_value());
    log::close();
    std::ifstream in(dir / "runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), fmt::format("WARN  2D pictures: mirror frame at {:#x}: frame buffer pitch of 2147418112 bytes "
                                      "is wider than the frame buffer; left to the frame buffer\n",
                                      data));
    set_pitch(2048);
    write_runs(1024);
    blit();
    EXPECT_EQ(items().size(), 1u);
}

// Data that no longer decodes (the source was verified at an earlier blit) leaves the picture to
// the frame buffer alone: no item is drawn over the game's pixels.
TEST_F(RunLengthBlit, DataThatNoLongerDecodesDrawsNoPicture) {
    blit();
    ASSERT_EQ(items().size(), 1u);
    items().clear();
    // A literal run that leaves the picture's rows.
    const int32_t leaving[] = {-2040, 16, 0x01010101, 0x01010101, 0x01010101, 0x01010101, 0};
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(data)), leaving, sizeof leaving);
    ASSERT_FALSE(decode_run_length(data, data + sizeof leaving, 2 * 1024).has_value());
    blit();
    EXPECT_TRUE(items().empty());
}

}  // namespace
}  // namespace qv::ui2d
