/*
 * Tests the DOS layer through the same interrupt dispatch the game uses: each test fills
 * registers, runs INT 21h through services::dispatch_interrupt and checks the registers, the carry
 * flag, guest memory, the host folders and the log. The Dos fixture builds a Machine whose guest
 * file system joins a small installed game folder, seen as C:\QV, with a C: drive folder that
 * takes the game's writes, and optionally a CD image made with xorriso and mounted over it as D:.
 * Paths and data pass through one 64 KiB guest block at fixed offsets, so a helper that writes
 * text there overwrites what the previous call left. Some tests call the state functions and
 * read_disc_file directly, without a Machine. Memory filled with A5h before a read is how the
 * tests see which bytes a service wrote and which it left alone.
 */
#include "dos/dos.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "dos/bios.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "process.hpp"
#include "guest/runtime.hpp"
#include "dos/services.hpp"
#include "disc_test.hpp"
#include "testing.hpp"

namespace qv::dos {
namespace {

namespace fs = std::filesystem;
using platform::Registers;

// Carry set is how every service here reports failure; AX then holds one of the Error codes, which
// ax() takes from the low 16 bits of EAX.
bool carry(const Registers& r) { return (r.eflags & platform::eflags_carry) != 0; }
uint16_t ax(const Registers& r) { return static_cast<uint16_t>(r.eax); }

// Reads the host file whole, byte for byte, for comparing with what the game wrote or must not
// have changed.
std::string file_text(const fs::path& p) {
    auto b = qv::testing::read_file(p);
    return {b.begin(), b.end()};
}

void put_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    qv::testing::write_file(p, text);
}

// Every file below a folder with its contents, for checking that nothing changed.
std::map<std::string, std::string> tree(const fs::path& top) {
    std::map<std::string, std::string> out;
    // A folder that does not exist gives an empty map instead of an error, so a tree taken before
    // the folder exists still compares.
    if (!fs::exists(top)) return out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string name = fs::relative(e.path(), top).generic_string();
        // Names are relative with forward slashes, so two trees compare equal wherever the
        // temporary folder is; folders are marked "<dir>" so that a new empty folder also shows as
        // a difference.
        out[name] = e.is_regular_file() ? file_text(e.path()) : std::string("<dir>");
    }
    return out;
}

// A Machine with the guest file system over a small installed game (or a CD image), a 64 KiB
// block of guest memory for buffers and the log at DEBUG.
class Dos : public ::testing::Test {
public:
    qv::testing::TempDir root;
    // The installed game's folder; the guest sees its files under C:\QV, and the tests check it is
    // never changed.
    fs::path game = root / "GAME";
    // The host folder behind the C: drive: files created, or copied for writing, land here, so
    // C:\QV\X.DAT becomes C/QV/X.DAT below it.
    fs::path c_drive = root / "C";
    runtime::Machine m;
    // Guest address of the 64 KiB block; the helpers use fixed offsets in it: paths at 100h and
    // 300h, write data at 4000h, read data at 8000h.
    uint32_t buf = 0;
    static constexpr uint32_t kBufSize = 0x10000;

    void SetUp() override {
        put_file(game / "X.DAT", "game data");
        put_file(game / "FOO.CFG", "config");
        put_file(game / "DATA" / "README.TXT", "readme");
        put_file(game / "DATA" / "FOO1.TXT", "foo1");
        fs::create_directories(c_drive);
        auto mounted = vfs::mount_folder(game, c_drive);
        ASSERT_TRUE(mounted) << mounted.error();
        m.vfs = std::move(*mounted);
        auto block = mem::alloc_guest_block(kBufSize);
        ASSERT_TRUE(block);
        buf = *block;
        m.owned_blocks.push_back(buf);
        // Virtual segment bases and selectors are global; resetting them keeps a DS base or ES
        // selector left by one test from moving the next test's buffers.
        runtime::virtual_segments = runtime::VirtualSegments{};
        // Several tests look for DEBUG open lines and ERROR lines, so the log is opened at DEBUG
        // in the test's own folder.
        log::open(root / "log.txt", log::Debug);
    }
    void TearDown() override { log::close(); }

    // Makes disc.iso in the test's folder of the files given and mounts it as the game's copy.
    void mount_iso(const std::map<std::string, std::vector<uint8_t>>& files) {
        // Without xorriso the test fails and names the missing tool; it is not skipped.
        if (const auto missing = qv::testing::missing_tool("xorriso")) FAIL() << *missing;
        const fs::path tree_dir = root / "disc";
        for (const auto& [name, bytes] : files) {
            fs::create_directories((tree_dir / name).parent_path());
            qv::testing::write_file(tree_dir / name, bytes);
        }
        auto made = qv::testing::run("xorriso -as mkisofs -quiet -V TEST -o " +
                                     qv::testing::shell_quote(iso_path().string()) + " " +
                                     qv::testing::shell_quote(tree_dir.string()) + " 2>/dev/null");
        ASSERT_EQ(made.status, 0);
        mount_image();
    }
    fs::path iso_path() const { return root / "disc.iso"; }
    // Mounts disc.iso as it now is.
    void mount_image() {
        const fs::path iso = iso_path();
        auto image = disc::open_image(iso);
        ASSERT_TRUE(image) << disc::fmt_error(image.error());
        // Mounting replaces m.vfs, so the vfs built from the game folder, or an earlier image, is
        // let go.
        auto mounted = vfs::mount_disc(std::make_shared<disc::DiscImage>(std::move(*image)), c_drive);
        ASSERT_TRUE(mounted) << mounted.error();
        m.vfs = std::move(*mounted);
    }

    std::string log_text() {
        // Flushes first so the lines written by the last call are already in the file.
        log::flush();
        return file_text(root / "log.txt");
    }

    // A text at buf + offset, NUL-terminated unless asked otherwise; returns its address.
    uint32_t text(uint32_t offset, std::string_view s, bool terminate = true) {
        // The offset is into buf, so offset plus text plus its zero must stay below kBufSize; one
        // case below passes terminate false at the very end of the block to get a string with no
        // zero inside the block.
        std::memcpy(mem::guest_ptr<char>(buf + offset), s.data(), s.size());
        if (terminate) *mem::guest_ptr<char>(buf + offset + static_cast<uint32_t>(s.size())) = 0;
        return buf + offset;
    }

    // Only the four general registers are set; AH carries the function, so callers pass values
    // such as 0x3D00 | mode, and segment state comes from the globals reset in SetUp.
    static Registers regs(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0) {
        Registers r;
        r.eax = eax, r.ebx = ebx, r.ecx = ecx, r.edx = edx;
        return r;
    }
    // A service that ends the run fails the EXPECT here; the registers are returned either way so
    // the test can still look at carry and AX.
    Registers call(Registers r) {
        auto served = services::dispatch_interrupt(m, r, 0x21);
        EXPECT_TRUE(served.has_value()) << served.error();
        return r;
    }
    // The error that ends the run.
    std::string fatal(Registers r) {
        // The run-ending error comes back as the dispatch's error text, not through carry; a call
        // that unexpectedly succeeds gives an empty string, which no starts_with check in these
        // tests accepts.
        auto served = services::dispatch_interrupt(m, r, 0x21);
        EXPECT_FALSE(served.has_value());
        return served ? std::string() : served.error();
    }

    // 3Dh: AL is the access mode (0 read only, 2 read and write) and EDX the path, written at buf
    // + 100h.
    Registers open(std::string_view path, uint8_t mode) { return call(regs(0x3D00 | mode, 0, 0, text(0x100, path))); }
    uint16_t must_open(std::string_view path, uint8_t mode) {
        const auto r = open(path, mode);
        EXPECT_FALSE(carry(r)) << path << " error " << ax(r);
        return ax(r);
    }
    uint16_t must_create(std::string_view path) {
        const auto r = call(regs(0x3C00, 0, 0, text(0x100, path)));
        EXPECT_FALSE(carry(r)) << path << " error " << ax(r);
        return ax(r);
    }
    // 3Fh reads up to CX bytes into buf + 8000h; EAX is the count read and sizes the returned
    // string.
    std::string read(uint16_t handle, uint32_t count) {
        const auto r = call(regs(0x3F00, handle, count, buf + 0x8000));
        EXPECT_FALSE(carry(r));
        return std::string(mem::guest_ptr<const char>(buf + 0x8000), r.eax);
    }
    // 40h writes from buf + 4000h; a count of zero cuts the file at its position instead, so
    // callers pass non-empty text.
    uint32_t write(uint16_t handle, std::string_view bytes) {
        const auto r = call(regs(0x4000, handle, static_cast<uint32_t>(bytes.size()), text(0x4000, bytes)));
        EXPECT_FALSE(carry(r));
        return r.eax;
    }
    // 42h takes the signed offset split over CX:DX, high half in CX, with the origin in AL; for
    // -4, which is FFFFFFFCh, CX is FFFFh and DX FFFCh. The new position comes back in DX:AX.
    Registers seek(uint16_t handle, uint8_t origin, int32_t offset) {
        const auto u = static_cast<uint32_t>(offset);
        return call(regs(0x4200 | origin, handle, u >> 16, u & 0xFFFF));
    }
    void close(uint16_t handle) { EXPECT_FALSE(carry(call(regs(0x3E00, handle)))); }
};

// ---- State and handles ----------------------------------------------------------------------

TEST(DosState, NewStateHoldsTheFiveDevices) {
    // A new state holds exactly the five device slots, so handle 5 lies beyond the table.
    DosState s;
    ASSERT_EQ(s.handles.size(), 5u);
    const char* names[] = {"CON", "CON", "CON", "AUX", "PRN"};
    for (uint8_t i = 0; i < 5; ++i) {
        ASSERT_NE(handle_file(s, i), nullptr);
        EXPECT_EQ(handle_file(s, i)->path, names[i]);
        EXPECT_EQ(std::get<DeviceFile>(handle_file(s, i)->kind).index, i);
    }
    EXPECT_EQ(handle_file(s, 5), nullptr);
    EXPECT_EQ(s.dta, 0u);
    EXPECT_EQ(s.ctrl_break, 0);
}

TEST(DosState, HandlesFillTheLowestSlotAndStopAt255) {
    DosState s;
    // Handles start at 5 because the devices fill 0 to 4.
    EXPECT_EQ(insert_handle(s, OpenFile{DeviceFile{0}, "CON"}).value(), 5);
    EXPECT_EQ(insert_handle(s, OpenFile{DeviceFile{0}, "CON"}).value(), 6);
    EXPECT_EQ(insert_handle(s, OpenFile{DeviceFile{0}, "CON"}).value(), 7);
    // Emptying slot 6 makes it the lowest free slot, so the next insert reuses it instead of
    // appending 8.
    s.handles[6].reset();
    EXPECT_EQ(insert_handle(s, OpenFile{DeviceFile{0}, "CON"}).value(), 6);
    while (s.handles.size() < kMaxHandles) ASSERT_TRUE(insert_handle(s, OpenFile{DeviceFile{0}, "CON"}));
    // With 255 slots all in use the insert fails with 4 and the table does not grow.
    auto full = insert_handle(s, OpenFile{DeviceFile{0}, "CON"});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), kTooManyOpenFiles);
    EXPECT_EQ(s.handles.size(), 255u);
    // Function 46h may have made the table longer: an empty slot there is still used.
    s.handles.resize(300);
    // Slot 255 is empty and lies below the filled slot 280, so it is handed out though it equals
    // kMaxHandles: the limit stops only appending, not reuse of slots that already exist.
    s.handles[280] = OpenFile{DeviceFile{0}, "CON"};
    EXPECT_EQ(insert_handle(s, OpenFile{DeviceFile{0}, "CON"}).value(), 255);
}

TEST_F(Dos, FirstOpenGetsHandle5AndAFullTableRefusesTheOpen) {
    // The plain name opens through the current directory, which starts as \QV.
    EXPECT_EQ(must_open("X.DAT", 0), 5);
    EXPECT_EQ(must_open("FOO.CFG", 0), 6);
    EXPECT_EQ(must_open("X.DAT", 0), 7);
    close(6);
    EXPECT_EQ(must_open("X.DAT", 0), 6);
    while (m.dos_state.handles.size() < kMaxHandles) must_open("X.DAT", 0);
    // The host file opened for the refused handle is closed again (seen where the system
    // lists a process's open files).
    auto open_files = [] {
        std::error_code ec;
        size_t n = 0;
        // Counts the process's open descriptors through /proc on Linux; with the error_code form a
        // missing /proc ends the loop quietly and both counts are 0.
        for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    };
    // Taken once the table is full, so the only descriptor a refused open could add is the host
    // file it opened itself.
    const size_t before = open_files();
    const auto r = open("X.DAT", 0);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kTooManyOpenFiles);
    EXPECT_EQ(m.dos_state.handles.size(), 255u);
    EXPECT_EQ(open_files(), before);
}

TEST_F(Dos, DeviceHandles) {
    // Read from handle 0 gives nothing; closing handle 1 leaves it working.
    auto r = call(regs(0x3F00, 0, 100, buf));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.eax, 0u);
    // Closing a device handle succeeds but the slot keeps working: the write to handle 1 below
    // still reaches the log.
    close(1);
    // The count is the whole text, 19 bytes with its CR LF and LF; the log splits it into one line
    // each, without the line ends.
    EXPECT_EQ(write(1, "line one\r\nline two\n"), 19u);
    EXPECT_EQ(write(2, "oops"), 4u);
    const auto log = log_text();
    EXPECT_NE(log.find("INFO  [guest stdout] line one\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [guest stdout] line two\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [guest stderr] oops\n"), std::string::npos) << log;
    // Device information.
    r = call(regs(0x4400, 0));
    EXPECT_EQ(r.edx & 0xFFFF, 0x80D1u);
    r = call(regs(0x4400, 2));
    EXPECT_EQ(r.edx & 0xFFFF, 0x80D2u);
    r = call(regs(0x4400, 4));
    EXPECT_EQ(r.edx & 0xFFFF, 0x80C0u);
    // A handle beyond the table is error 6.
    r = call(regs(0x4400, 99));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kInvalidHandle);
    const uint16_t h = must_open("X.DAT", 0);
    r = call(regs(0x4400, h));
    EXPECT_EQ(r.edx & 0xFFFF, 2u);  // C:
    // Seeking a device answers 0.
    r = seek(1, 0, 1234);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(ax(r), 0);
    EXPECT_EQ(r.edx & 0xFFFF, 0u);
}

// ---- Console --------------------------------------------------------------------------------

TEST_F(Dos, PrintStringStopsAtTheDollar) {
    // 09h prints from EDX up to the "$"; the log shows HELLO and nothing after the dollar.
    call(regs(0x0900, 0, 0, text(0, "HELLO$WORLD")));
    // Without "$" or a zero byte it takes 4096 bytes.
    std::memset(mem::guest_ptr<char>(buf + 0x1000), 'A', 0x2000);
    call(regs(0x0900, 0, 0, buf + 0x1000));
    const auto log = log_text();
    EXPECT_NE(log.find("INFO  [dos con] HELLO\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [dos con] " + std::string(4096, 'A') + "\n"), std::string::npos);
}

// ---- Opening, reading, writing, seeking ------------------------------------------------------

TEST_F(Dos, OpenLogsTheDosPathText) {
    // The path is logged upper-cased with "/" turned into "\", as the guest file system resolves
    // it, whatever spelling the game used.
    const uint16_t h = must_open("c:/qv/foo.cfg", 0);
    EXPECT_EQ(read(h, 100), "config");
    const auto missing = open("c:/qv/nothere.cfg", 0);
    EXPECT_TRUE(carry(missing));
    EXPECT_EQ(ax(missing), kFileNotFound);
    // A folder cannot be opened as a file: error 5, not 2.
    const auto folder = open("C:\\QV\\DATA", 0);
    EXPECT_TRUE(carry(folder));
    EXPECT_EQ(ax(folder), kAccessDenied);
    const auto log = log_text();
    EXPECT_NE(log.find("DEBUG open C:\\QV\\FOO.CFG mode 0 -> handle 5\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG open C:\\QV\\NOTHERE.CFG mode 0 failed (2)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG open C:\\QV\\DATA mode 0 failed (5)\n"), std::string::npos) << log;
}

TEST_F(Dos, ReadOnlyHostFilesRefuseWrites) {
    // Mode 0 opens for reading only, so a write then fails with 5 and the game's file keeps its
    // bytes.
    const uint16_t h = must_open("X.DAT", 0);
    const auto r = call(regs(0x4000, h, 3, text(0, "abc")));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kAccessDenied);
    EXPECT_EQ(file_text(game / "X.DAT"), "game data");
}

TEST_F(Dos, OpeningAGameFileForWritingCopiesItIntoTheCDrive) {
    // Mode 2 on a game file copies it to C/QV/X.DAT and opens the copy: after reading 4 bytes the
    // position is 4, where "!!" overwrites " d" to give "game!!ata".
    const uint16_t h = must_open("C:\\QV\\X.DAT", 2);
    EXPECT_EQ(read(h, 4), "game");
    EXPECT_EQ(write(h, "!!"), 2u);
    close(h);
    EXPECT_EQ(file_text(c_drive / "QV" / "X.DAT"), "game!!ata");
    EXPECT_EQ(file_text(game / "X.DAT"), "game data");
    // Later opens find the copy first.
    EXPECT_EQ(read(must_open("X.DAT", 0), 100), "game!!ata");
}

TEST_F(Dos, WriteOfZeroBytesCutsTheFileAtThePosition) {
    // 3Ch creates the file in the C: drive folder, under QV because the path names C:\QV.
    const uint16_t h = must_create("C:\\QV\\CUT.DAT");
    EXPECT_EQ(write(h, "0123456789"), 10u);
    auto r = seek(h, 0, 4);
    EXPECT_EQ(ax(r), 4);
    // With CX 0, 40h sets the file's end at the current position, 4, and reports 0 bytes written.
    r = call(regs(0x4000, h, 0, buf));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(ax(r), 0);
    close(h);
    EXPECT_EQ(file_text(c_drive / "QV" / "CUT.DAT"), "0123");
}

TEST_F(Dos, SeekOnHostFiles) {
    const uint16_t h = must_create("C:\\QV\\SEEK.DAT");
    // 90000 bytes in all, more than 16 bits can hold, so positions here need both DX and AX.
    for (int i = 0; i < 3; ++i) write(h, std::string(30000, 'x'));
    // 89996 is 15F8Ch, so DX is 1 and AX is 89996 - 65536 = 5F8Ch.
    auto r = seek(h, 2, -4);  // from the end: 89996
    EXPECT_EQ(r.edx & 0xFFFF, 1u);
    EXPECT_EQ(ax(r), 89996 - 65536);
    // A result below zero is clamped to 0 with carry clear instead of being refused.
    r = seek(h, 0, -5);  // from the start, below 0: 0
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(ax(r), 0);
    // Origin 1 counts from the current position, 0 after the clamp, giving 10.
    r = seek(h, 1, 10);
    EXPECT_EQ(ax(r), 10);
    // Handle 77 is beyond the table: error 6.
    r = seek(77, 0, 0);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kInvalidHandle);
}

TEST_F(Dos, CreateNewRefusesAnExistingName) {
    // 5Bh fails with 80 when the name exists anywhere the guest sees it, here only in the game
    // folder; a new name is created in the C: drive folder.
    auto r = call(regs(0x5B00, 0, 0, text(0x100, "C:\\QV\\X.DAT")));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kFileExists);
    r = call(regs(0x5B00, 0, 0, text(0x100, "C:\\QV\\NEW.DAT")));
    EXPECT_FALSE(carry(r));
    EXPECT_TRUE(fs::exists(c_drive / "QV" / "NEW.DAT"));
}

TEST_F(Dos, DuplicatedHandlesShareTheHostPosition) {
    // 45h returns a new handle on the same open host file, so both move one shared position: 5
    // bytes through h, then "data" through the copy.
    const uint16_t h = must_open("X.DAT", 0);
    auto r = call(regs(0x4500, h));
    ASSERT_FALSE(carry(r));
    const uint16_t copy = ax(r);
    EXPECT_EQ(read(h, 5), "game ");
    EXPECT_EQ(read(copy, 4), "data");
    // 46h puts a copy at a chosen number, growing the table.
    r = call(regs(0x4600, h, 40));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(m.dos_state.handles.size(), 41u);
    EXPECT_EQ(seek(40, 0, 0).eax & 0xFFFF, 0u);
    EXPECT_EQ(read(h, 4), "game");
    // Slot 30 lies inside the grown table but is empty: error 6.
    r = call(regs(0x4500, 30));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kInvalidHandle);
}

TEST_F(Dos, TheLoadLogHashesWhatWasRead) {
    // QV_IOLOG is read once per process; this test owns that reading.
    const fs::path io = root / "io.txt";
    // The variable has to be set before env::io_log() first looks, since that reading is kept for
    // the whole process.
    ASSERT_TRUE(platform::set_environment_variable("QV_IOLOG", io.string()).has_value());
    ASSERT_NE(env::io_log(), nullptr);
    const uint16_t h = must_open("X.DAT", 0);
    EXPECT_EQ(read(h, 4), "game");
    // A console read is logged too, as the second line.
    call(regs(0x3F00, 0, 3, buf));
    uint32_t hash = 0;
    // The expected hash: starting from 0, for each byte rotate left by 5 bits and XOR the byte in;
    // it is printed as eight hex digits.
    for (uint8_t b : std::string("game")) hash = b ^ (hash << 5 | hash >> 27);
    // One line per read, starting with the path and ending with the hash of the bytes read; the
    // console read has an empty path and, with nothing read, a zero hash.
    EXPECT_EQ(file_text(io), fmt::format("C:\\QV\\X.DAT 18446744073709551615 4 4 {:08x}\n 0 3 0 00000000\n", hash));
}

// ---- The disc -------------------------------------------------------------------------------

TEST_F(Dos, DiscFilesReadFromTheirPositionAndSeekWithoutLimit) {
    // 5000 bytes span three 2048-byte sectors, so the read of 10 bytes at 2040 crosses from the
    // first sector into the second.
    const auto bytes = qv::testing::pattern_bytes(5000, 7);
    mount_iso({{"BIG.BIN", bytes}, {"SUB/SMALL.TXT", {'h', 'i'}}});
    const uint16_t h = must_open("D:\\BIG.BIN", 0);
    // Opened from D:, the handle is a DiscFile, whose position is kept in the entry itself rather
    // than by the host.
    ASSERT_TRUE(std::holds_alternative<DiscFile>(handle_file(m.dos_state, h)->kind));
    auto r = seek(h, 0, 2040);
    EXPECT_EQ(ax(r), 2040);
    EXPECT_EQ(read(h, 10), std::string(bytes.begin() + 2040, bytes.begin() + 2050));
    r = seek(h, 1, 0);
    EXPECT_EQ(ax(r), 2050);
    r = seek(h, 0, -5);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(ax(r), 0);
    EXPECT_EQ(read(h, 3), std::string(bytes.begin(), bytes.begin() + 3));
    // 5000 + 100 = 5100 fits in AX alone.
    r = seek(h, 2, 100);  // past the end: allowed, and reads give nothing
    EXPECT_EQ(ax(r), 5100);
    EXPECT_EQ(read(h, 10), "");
    // The whole file in one request larger than the file.
    seek(h, 0, 0);
    // 7000h is 28672 bytes, more than the file; the read returns the 5000 bytes it has.
    EXPECT_EQ(read(h, 0x7000), std::string(bytes.begin(), bytes.end()));
    // Disc files are not written.
    r = call(regs(0x4000, h, 1, buf));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kAccessDenied);
    // Attributes: read-only on D:.
    r = call(regs(0x4300, 0, 0, text(0x100, "D:\\BIG.BIN")));
    EXPECT_EQ(r.ecx & 0xFFFF, 0x21u);
    r = call(regs(0x4300, 0, 0, text(0x100, "D:\\SUB")));
    EXPECT_EQ(r.ecx & 0xFFFF, 0x11u);
    // 4408h takes a drive in BL where 3 is C: and 4 is D:; AX 0 means removable, 1 fixed.
    r = call(regs(0x4400 | 0x08, 4));  // D: is removable
    EXPECT_EQ(ax(r), 0);
    r = call(regs(0x4400 | 0x08, 3));
    EXPECT_EQ(ax(r), 1);
}

TEST_F(Dos, ModeTwoCopiesADiscFileOnceAndLaterOpensFindTheCopy) {
    // With a disc mounted, C:\QV shows the disc's files, so C:\QV\GAME.CFG comes from the image.
    mount_iso({{"GAME.CFG", {'d', 'i', 's', 'c'}}});
    // Mode 2 copies the disc file into the C: drive folder and opens the copy as a writable
    // HostFile.
    const uint16_t h = must_open("C:\\QV\\GAME.CFG", 2);
    EXPECT_EQ(std::get<HostFile>(handle_file(m.dos_state, h)->kind).writable, true);
    EXPECT_EQ(write(h, "DI"), 2u);
    close(h);
    EXPECT_EQ(file_text(c_drive / "QV" / "GAME.CFG"), "DIsc");
    // The reopen finds the copy in the C: drive folder before the disc's file, so it is a HostFile
    // with the changed bytes, while D:\GAME.CFG is unchanged.
    const uint16_t again = must_open("C:\\QV\\GAME.CFG", 0);
    EXPECT_TRUE(std::holds_alternative<HostFile>(handle_file(m.dos_state, again)->kind));
    EXPECT_EQ(read(again, 10), "DIsc");
    EXPECT_EQ(read(must_open("D:\\GAME.CFG", 0), 10), "disc");
}

TEST_F(Dos, DiscReadsFillTheGameBufferPieceByPiece) {
    const auto bytes = qv::testing::pattern_bytes(200000, 9);
    mount_iso({{"BIG.BIN", bytes}});
    auto block = mem::alloc_guest_block(0x40000);
    ASSERT_TRUE(block);
    m.owned_blocks.push_back(*block);
    // The A5h fill marks every byte no read has written.
    std::memset(mem::guest_ptr<uint8_t>(*block), 0xA5, 0x40000);
    const auto guest = [&](uint32_t at, size_t n) { return std::string(mem::guest_ptr<const char>(*block + at), n); };
    const auto file = [&](size_t at, size_t n) { return std::string(bytes.begin() + at, bytes.begin() + at + n); };
    const uint16_t h = must_open("D:\\BIG.BIN", 0);
    // Three pieces from the middle of a sector into a buffer with room for all of them.
    seek(h, 0, 1000);
    // From 1000 bytes into the first sector, 150000 bytes into a 256 KiB block at offset 16; the
    // 16 bytes on either side of that range must stay A5h.
    auto r = call(regs(0x3F00, h, 150000, *block + 16));
    EXPECT_FALSE(carry(r));
    ASSERT_EQ(r.eax, 150000u);
    EXPECT_EQ(guest(16, 150000), file(1000, 150000));
    EXPECT_EQ(guest(0, 16), std::string(16, '\xA5'));
    EXPECT_EQ(guest(16 + 150000, 16), std::string(16, '\xA5'));
    // A count beyond the buffer's room is fine as long as the file ends inside the room.
    seek(h, 2, -100);
    // Only 200 bytes of room remain at the block's end, less than the 20000h asked for, but 100
    // before the file's end only 100 bytes come, so the read stays inside the room and succeeds.
    r = call(regs(0x3F00, h, 0x20000, *block + 0x40000 - 200));
    EXPECT_FALSE(carry(r));
    ASSERT_EQ(r.eax, 100u);
    EXPECT_EQ(guest(0x40000 - 200, 100), file(200000 - 100, 100));
    EXPECT_EQ(guest(0x40000 - 100, 100), std::string(100, '\xA5'));
    // Past the room, the run ends.
    seek(h, 0, 0);
    // From position 0 the file has more than 100h bytes, so a read of 100h into the last 80h bytes
    // of the block would pass its end, and the run ends with the DOS buffer error.
    EXPECT_TRUE(fatal(regs(0x3F00, h, 0x100, *block + 0x40000 - 0x80)).starts_with("DOS buffer"));
}

TEST_F(Dos, AFailedDiscReadIsAnErrorThatKeepsOnlyTheGoodBytes) {
    // An image cut inside the later of two files: the earlier one reads whole, the later one as
    // far as the sectors the image still holds.
    const auto one = qv::testing::pattern_bytes(5000, 3), two = qv::testing::pattern_bytes(200000, 9);
    mount_iso({{"ONE.BIN", one}, {"TWO.BIN", two}});
    // An ASSERT failing inside mount_iso returns only from the helper; HasFatalFailure stops the
    // test here as well.
    if (HasFatalFailure()) return;
    // Each extent is found by opening and closing the file, so no handle stays open while the
    // image is cut.
    const auto extent = [&](std::string_view path) {
        const uint16_t h = must_open(path, 0);
        const uint32_t lba = std::get<DiscFile>(handle_file(m.dos_state, h)->kind).entry.extent;
        close(h);
        return lba;
    };
    // The file placed later on the image is the one the cut reaches, whichever name it has.
    const bool one_first = extent("D:\\ONE.BIN") < extent("D:\\TWO.BIN");
    const std::string early = one_first ? "D:\\ONE.BIN" : "D:\\TWO.BIN", late = one_first ? "D:\\TWO.BIN" : "D:\\ONE.BIN";
    const auto& early_bytes = one_first ? one : two;
    const auto& late_bytes = one_first ? two : one;
    ASSERT_GT(late_bytes.size(), 40u * 2048);  // the cut lies inside the later file
    const uint32_t late_extent = extent(late);
    m.vfs = {};  // the intact image is let go before it is cut
    const uint64_t cut = (uint64_t{late_extent} + 40) * 2048 + 1000;  // and a piece of a sector
    // The cut leaves 40 whole sectors of the later file plus 1000 bytes of the 41st, which counts
    // as missing, so kGood is 40 * 2048 = 81920.
    fs::resize_file(iso_path(), cut);
    mount_image();
    constexpr uint32_t kGood = 40 * 2048;  // the later file's bytes in the sectors left

    auto block = mem::alloc_guest_block(0x40000);
    ASSERT_TRUE(block);
    m.owned_blocks.push_back(*block);
    std::memset(mem::guest_ptr<uint8_t>(*block), 0xA5, 0x40000);
    const auto guest = [&](uint32_t at, size_t n) { return std::string(mem::guest_ptr<const char>(*block + at), n); };
    const auto bytes = [](const std::vector<uint8_t>& v, size_t at, size_t n) {
        return std::string(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + n));
    };
    // Equal bytes, or where they first differ (the texts are long).
    const auto same = [](const std::string& got, const std::string& want) -> ::testing::AssertionResult {
        // Returns an AssertionResult so a failure reports the sizes and the first differing offset
        // instead of printing texts of many kilobytes.
        const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        if (at.first == got.end() && at.second == want.end()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "sizes " << got.size() << "/" << want.size() << ", first difference at "
                                             << (at.first - got.begin());
    };
    // A seek by 0 from the current position reads the position back as DX:AX; 81920 comes back as
    // DX 1 and AX 4000h.
    const auto position = [&](uint16_t h) {
        const auto r = seek(h, 1, 0);
        return uint32_t{static_cast<uint16_t>(r.edx)} << 16 | ax(r);
    };

    // A read that ends at the end of a file whose sectors are all there is a short read.
    const uint16_t e = must_open(early, 0);
    // The earlier file lies wholly before the cut, so asking for more than it holds gives a short
    // read without carry.
    auto r = call(regs(0x3F00, e, 0x30000, *block));
    EXPECT_FALSE(carry(r));
    ASSERT_EQ(r.eax, early_bytes.size());
    EXPECT_TRUE(same(guest(0, early_bytes.size()), bytes(early_bytes, 0, early_bytes.size())));
    std::memset(mem::guest_ptr<uint8_t>(*block), 0xA5, 0x40000);

    // From inside the first piece to past the cut: the pieces before the cut and the sectors
    // of the failed piece before the cut are in the buffer, nothing after them, and the file's
    // position is where they end.
    const uint16_t h = must_open(late, 0);
    seek(h, 0, 1000);
    // From 1000, 150000 bytes would reach well past 81920: the call gives error 1Fh with bytes
    // 1000 to 81919, 80920 of them, at block + 16, and leaves the position at 81920.
    r = call(regs(0x3F00, h, 150000, *block + 16));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), 0x1F);
    EXPECT_EQ(position(h), kGood);
    EXPECT_EQ(guest(0, 16), std::string(16, '\xA5'));
    EXPECT_TRUE(same(guest(16, kGood - 1000), bytes(late_bytes, 1000, kGood - 1000)));
    // 16 + 81920 - 1000 = 80936, the first byte after the good data, from where all must still be
    // A5h.
    const uint32_t after = 16 + kGood - 1000;
    EXPECT_TRUE(same(guest(after, 0x40000 - after), std::string(0x40000 - after, '\xA5')));
    // Read again from there: the error at once, nothing written, the position kept.
    r = call(regs(0x3F00, h, 100, *block + 16));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), 0x1F);
    EXPECT_EQ(position(h), kGood);
    EXPECT_TRUE(same(guest(16, 16), bytes(late_bytes, 1000, 16)));
    // The same through a buffer with less room than the count, though more than the bytes
    // before the cut.
    seek(h, 0, kGood - 10000);
    // From 71920, 10000 bytes lie before the cut; the 20000 bytes of room cover them though not
    // the count of 20000h, and the read gives the error without ending the run.
    r = call(regs(0x3F00, h, 0x20000, *block + 0x40000 - 20000));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), 0x1F);
    EXPECT_EQ(position(h), kGood);
    EXPECT_TRUE(same(guest(0x40000 - 20000, 10000), bytes(late_bytes, kGood - 10000, 10000)));
    EXPECT_TRUE(same(guest(0x40000 - 10000, 10000), std::string(10000, '\xA5')));
    // A read that ends before the cut is whole.
    seek(h, 0, kGood - 300);
    // From 81620, 300 bytes end exactly at the cut and need nothing from the missing sector.
    r = call(regs(0x3F00, h, 300, *block));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.eax, 300u);
    EXPECT_TRUE(same(guest(0, 300), bytes(late_bytes, kGood - 300, 300)));
    // Each failed read logs that the image looks cut short.
    const std::string log = log_text();
    // The report names the image and the late_extent + 40 whole sectors it holds; the 1000 bytes
    // past them make no whole sector.
    const std::string line =
        fmt::format("ERROR CD read failed: the disc image {} looks cut short: it holds {} sectors, but its file system "
                    "has ",
                    iso_path().string(), late_extent + 40);
    size_t errors = 0;
    // Counts every occurrence: each of the three failed reads logs it once, the whole read before
    // the cut not at all.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++errors;
    EXPECT_EQ(errors, 3u) << log;
}

TEST_F(Dos, ADiscCutWhileMountedLeavesTheGameBufferAlonePastTheGoodBytes) {
    // The image loses its end while the game runs: a read that reaches the cut, 1000 bytes into
    // a sector, gives the sectors before it and not one byte of that sector.
    const auto bytes = qv::testing::pattern_bytes(200000, 5);
    mount_iso({{"BIG.BIN", bytes}});
    if (HasFatalFailure()) return;
    // The file is opened while the image is still whole.
    const uint16_t h = must_open("D:\\BIG.BIN", 0);
    const uint32_t extent = std::get<DiscFile>(handle_file(m.dos_state, h)->kind).entry.extent;
    // Cuts the mounted image 20 sectors plus 1000 bytes into the file's extent.
    fs::resize_file(iso_path(), (uint64_t{extent} + 20) * 2048 + 1000);
    std::memset(mem::guest_ptr<uint8_t>(buf), 0xA5, kBufSize);
    seek(h, 0, 1000);
    // From 1000, 60000 bytes reach past the cut; the 20 * 2048 - 1000 = 39960 bytes before it
    // arrive, none of the partial sector's.
    const auto r = call(regs(0x3F00, h, 60000, buf + 16));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kGeneralFailure);
    constexpr uint32_t kGood = 20 * 2048 - 1000;
    EXPECT_EQ(std::string(mem::guest_ptr<const char>(buf + 16), kGood),
              std::string(bytes.begin() + 1000, bytes.begin() + 1000 + kGood));
    EXPECT_EQ(std::string(mem::guest_ptr<const char>(buf + 16 + kGood), kBufSize - 16 - kGood),
              std::string(kBufSize - 16 - kGood, '\xA5'));
    EXPECT_EQ(std::string(mem::guest_ptr<const char>(buf), 16), std::string(16, '\xA5'));
    // The position ends at 40960, the end of the last whole sector read.
    const auto at = seek(h, 1, 0);
    EXPECT_EQ(uint32_t{static_cast<uint16_t>(at.edx)} << 16 | ax(at), 20u * 2048);
    // Here the log has the plain I/O error rather than the cut-short report.
    EXPECT_NE(log_text().find("ERROR CD read failed: I/O error: unexpected end of file\n"), std::string::npos);
}

TEST_F(Dos, AFailedHostFileReadIsAnError) {
    // A file of the game's folder whose read the system refuses (here: a handle it does not
    // know) sets carry with error 1Fh instead of giving a short read.
    const auto handle = insert_handle(m.dos_state, OpenFile{HostFile{platform::File{}, false}, "C:\\QV\\X.DAT"});
    ASSERT_TRUE(handle);
    std::memset(mem::guest_ptr<uint8_t>(buf + 0x8000), 0xA5, 100);
    const auto r = call(regs(0x3F00, *handle, 100, buf + 0x8000));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kGeneralFailure);
    // The failed read writes nothing into the buffer.
    EXPECT_EQ(std::string(mem::guest_ptr<const char>(buf + 0x8000), 100), std::string(100, '\xA5'));
    EXPECT_NE(log_text().find("ERROR read of C:\\QV\\X.DAT failed: "), std::string::npos) << log_text();
    // The files that read still read.
    EXPECT_EQ(read(must_open("X.DAT", 0), 100), "game data");
}

TEST(DosDisc, AFailedDiscReadReadsTheImageOnceAndGivesTheGoodBytes) {
    // A file from sector 10 whose image has a bad byte 1000 bytes into sector 40.
    qv::testing::TempDir dir;
    log::open(dir / "log.txt", log::Debug);
    const auto image = qv::testing::pattern_bytes(100 * 2048, 8);
    const disctest::MemoryImageFile* file = nullptr;
    // memory_disc serves the image from memory with a bad byte at 40 * 2048 + 1000 and hands back
    // the file it reads through, so the number of reads can be counted.
    const auto d = disctest::memory_disc(image, 2048, 40 * 2048 + 1000, &file);
    std::vector<uint8_t> out(40 * 2048, 0xA5);
    constexpr uint32_t kGood = 30 * 2048 - 1000;
    // Extent 10 and position 1000 start at image byte 10 * 2048 + 1000; 40 sectors of output would
    // reach into sector 50, but sector 40 holds the bad byte, so only the 30 * 2048 - 1000 = 60440
    // bytes up to its start count.
    EXPECT_EQ(read_disc_file(&d, 10, 80 * 2048, 1000, out), (DiscRead{kGood, true}));
    // The whole request costs one read of the image, the failed one included.
    EXPECT_EQ(file->reads, 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kGood),
              std::vector<uint8_t>(image.begin() + 10 * 2048 + 1000, image.begin() + 40 * 2048));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + kGood, out.end()), std::vector<uint8_t>(out.size() - kGood, 0xA5));
    log::close();
    EXPECT_NE(file_text(dir / "log.txt").find("ERROR CD read failed: I/O error: Input/output error\n"),
              std::string::npos);
}

TEST(DosDisc, AnExtentAtTheEndOfTheSectorNumbersDoesNotWrapToTheDiscsStart) {
    // A file recorded at LBA FFFFFFF0h on a disc of 40 sectors: reading 64 KiB into it asks
    // for sector 1_0000_0010h, which no disc has (not sector 10h).
    qv::testing::TempDir dir;
    qv::testing::write_file(dir / "d.iso", qv::testing::pattern_bytes(40 * 2048, 4));
    auto d = disc::open_image(dir / "d.iso");
    ASSERT_TRUE(d);
    log::open(dir / "log.txt", log::Debug);
    std::vector<uint8_t> out(16, 0xA5);
    // Position 10000h is 32 sectors in, so the sector asked for is FFFFFFF0h + 20h = 1_0000_0010h,
    // 4294967312; that is past the 40-sector image, and the read fails with nothing copied.
    EXPECT_EQ(read_disc_file(&*d, 0xFFFFFFF0u, 0x20000, 0x10000, out), (DiscRead{0, true}));
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xA5));
    log::close();
    EXPECT_NE(file_text(dir / "log.txt").find("CD read failed: read past end of disc (lba 4294967312, count 1)"),
              std::string::npos);
}

TEST(DosDisc, ReadDiscFileWithoutADiscOrPastTheEndGivesNothing) {
    std::vector<uint8_t> out(16);
    // No disc at all gives an empty result, without failure.
    EXPECT_EQ(read_disc_file(nullptr, 20, 100, 0, out), DiscRead{});
    disc::DiscImage empty;
    // Position 100 of a 100-byte file is at its end.
    EXPECT_EQ(read_disc_file(&empty, 20, 100, 100, out), DiscRead{});
    // A position of 2^32 is beyond 32 bits.
    EXPECT_EQ(read_disc_file(&empty, 20, 100, uint64_t{1} << 32, out), DiscRead{});
}

// ---- Folders, delete, rename, find ----------------------------------------------------------

TEST_F(Dos, DeleteOnlyRemovesFilesOfTheCDrive) {
    // 41h refuses a file that exists only in the game folder with 5, and the file stays.
    auto r = call(regs(0x4100, 0, 0, text(0x100, "C:\\QV\\X.DAT")));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kAccessDenied);
    EXPECT_EQ(file_text(game / "X.DAT"), "game data");
    r = call(regs(0x4100, 0, 0, text(0x100, "C:\\QV\\NONE.DAT")));
    EXPECT_EQ(ax(r), kFileNotFound);
    close(must_create("C:\\QV\\MINE.DAT"));
    // Relative to \QV, MINE.DAT names the file just created there.
    r = call(regs(0x4100, 0, 0, text(0x100, "MINE.DAT")));
    EXPECT_FALSE(carry(r));
    EXPECT_FALSE(fs::exists(c_drive / "QV" / "MINE.DAT"));
    // A folder is not deleted as a file: 5.
    r = call(regs(0x4100, 0, 0, text(0x100, "C:\\QV\\DATA")));
    EXPECT_EQ(ax(r), kAccessDenied);
}

TEST_F(Dos, RenameRefusesAnExistingTargetAndLeavesBothFiles) {
    put_file(c_drive / "QV" / "A.SAV", "a");
    put_file(c_drive / "QV" / "B.SAV", "b");
    auto rename = [&](std::string_view from, std::string_view to) {
        // 56h takes the old name in EDX and the new in EDI, written at buf + 100h and buf + 300h.
        auto r = regs(0x5600, 0, 0, text(0x100, from));
        r.edi = text(0x300, to);
        return call(r);
    };
    auto r = rename("A.SAV", "B.SAV");
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kAccessDenied);
    // A name that exists only in the game's copy is taken too.
    r = rename("A.SAV", "X.DAT");
    EXPECT_EQ(ax(r), kAccessDenied);
    EXPECT_EQ(file_text(c_drive / "QV" / "A.SAV"), "a");
    EXPECT_EQ(file_text(c_drive / "QV" / "B.SAV"), "b");
    EXPECT_FALSE(fs::exists(c_drive / "QV" / "X.DAT"));
    // The game's own files are not moved.
    r = rename("X.DAT", "Y.DAT");
    EXPECT_EQ(ax(r), kAccessDenied);
    r = rename("NONE.SAV", "C.SAV");
    EXPECT_EQ(ax(r), kFileNotFound);
    r = rename("A.SAV", "SAVE\\C.SAV");  // a folder nobody has
    EXPECT_EQ(ax(r), kAccessDenied);
    // Only this rename succeeds, moving the C: drive file.
    r = rename("A.SAV", "C.SAV");
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(file_text(c_drive / "QV" / "C.SAV"), "a");
    EXPECT_FALSE(fs::exists(c_drive / "QV" / "A.SAV"));
}

TEST_F(Dos, FoldersAndTheCurrentDirectory) {
    // 39h makes the folder in the C: drive folder; making the same name again is 5.
    auto r = call(regs(0x3900, 0, 0, text(0x100, "C:\\QV\\SAVE")));
    EXPECT_FALSE(carry(r));
    EXPECT_TRUE(fs::is_directory(c_drive / "QV" / "SAVE"));
    r = call(regs(0x3900, 0, 0, text(0x100, "C:\\QV\\SAVE")));
    EXPECT_EQ(ax(r), kAccessDenied);
    // A relative 3Bh changes C:'s current directory, stored without the drive letter as \QV\SAVE
    // in current_dirs[2], index 2 being C:.
    r = call(regs(0x3B00, 0, 0, text(0x100, "SAVE")));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(m.vfs.current_dirs[2], "\\QV\\SAVE");
    // 47h with DL 0, the default drive, writes the current directory to ESI without drive letter
    // or leading backslash.
    r = regs(0x4700, 0, 0, 0);
    r.esi = buf + 0x200;
    r = call(r);
    EXPECT_FALSE(carry(r));
    EXPECT_STREQ(mem::guest_ptr<const char>(buf + 0x200), "QV\\SAVE");
    // A file cannot become the current directory: 3.
    r = call(regs(0x3B00, 0, 0, text(0x100, "C:\\QV\\X.DAT")));
    EXPECT_EQ(ax(r), kPathNotFound);
    r = call(regs(0x3B00, 0, 0, text(0x100, "C:\\")));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(m.vfs.current_dirs[2], "\\");
    // 3Ah removes the empty SAVE, which stopped being current with the change to C:\.
    r = call(regs(0x3A00, 0, 0, text(0x100, "C:\\QV\\SAVE")));
    EXPECT_FALSE(carry(r));
    EXPECT_FALSE(fs::exists(c_drive / "QV" / "SAVE"));
    put_file(c_drive / "QV" / "F.DAT", "keep");
    r = call(regs(0x3A00, 0, 0, text(0x100, "C:\\QV\\F.DAT")));  // not a folder
    EXPECT_EQ(ax(r), kAccessDenied);
    EXPECT_TRUE(fs::exists(c_drive / "QV" / "F.DAT"));
    // 47h counts drives from 1 for A:, with 0 for the default.
    r = regs(0x4700, 0, 0, 5);  // E: does not exist
    r.esi = buf + 0x200;
    r = call(r);
    EXPECT_EQ(ax(r), kInvalidDrive);
    // A current directory must fit function 47h's 64-byte buffer: a folder whose path text is
    // longer than 66 characters (C:\ and 63 more) exists but is no current directory.
    std::string deep = "C:\\QV";
    while (deep.size() + 9 <= vfs::kMaxDirectoryText) deep += "\\ABCDEFGH";
    // Folders of "\ABCDEFGH" are added while they fit, then one last name of X is sized so deep is
    // exactly kMaxDirectoryText characters; deeper is two longer.
    deep += "\\" + std::string(vfs::kMaxDirectoryText - deep.size() - 1, 'X');
    ASSERT_EQ(deep.size(), vfs::kMaxDirectoryText);
    const std::string deeper = deep + "\\Y";
    fs::path host = c_drive;
    // Turns deeper into host folders under c_drive, skipping "C:\" and splitting at each
    // backslash.
    for (size_t start = 3, end; start < deeper.size(); start = end + 1) {
        end = std::min(deeper.find('\\', start), deeper.size());
        host /= deeper.substr(start, end - start);
    }
    fs::create_directories(host);
    // A directory text of exactly kMaxDirectoryText characters is taken as the current directory.
    r = call(regs(0x3B00, 0, 0, text(0x100, deep)));
    EXPECT_FALSE(carry(r)) << ax(r);
    r = regs(0x4700, 0, 0, 0);
    r.esi = buf + 0x200;
    // The 55h fill past the 64-byte area shows how far 47h writes.
    std::memset(mem::guest_ptr<char>(buf + 0x200), 0x55, 0x80);
    r = call(r);
    // 63 characters and the terminating zero fill the 64 bytes, and byte 64 keeps its 55h.
    EXPECT_EQ(std::strlen(mem::guest_ptr<const char>(buf + 0x200)), 63u);
    EXPECT_EQ(*mem::guest_ptr<const uint8_t>(buf + 0x200 + 64), 0x55);
    // deeper is too long to become current: 3, and the current directory stays deep without its
    // "C:".
    r = call(regs(0x3B00, 0, 0, text(0x100, deeper)));
    EXPECT_EQ(ax(r), kPathNotFound);
    EXPECT_EQ(m.vfs.current_dirs[2], deep.substr(2));
}

// The names a search reports, with their attributes.
std::map<std::string, uint8_t> search(Dos& t, runtime::Machine& m, uint32_t dta, std::string_view pattern,
                                      uint16_t attributes) {
    std::map<std::string, uint8_t> found;
    // Sets the DTA with 1Ah first: find-first writes its result there and find-next finds its
    // search by that address.
    t.call(Dos::regs(0x1A00, 0, 0, dta));
    auto r = t.call(Dos::regs(0x4E00, 0, attributes, t.text(0x100, pattern)));
    while (!carry(r)) {
        // The found name starts at DTA offset 30 and the attribute byte is at 21, as DOS lays out
        // its find data.
        found[mem::guest_ptr<const char>(dta + 30)] = *mem::guest_ptr<uint8_t>(dta + 21);
        r = t.call(Dos::regs(0x4F00));
    }
    // A search ends with 18 after at least one match, or with 2 when find-first matches nothing.
    EXPECT_TRUE(ax(r) == kNoMoreFiles || (found.empty() && ax(r) == kFileNotFound)) << ax(r);
    (void)m;
    return found;
}

TEST_F(Dos, FindFirstListsBothPlacesAndFoldersOnlyWhenAsked) {
    // FOO.CFG now exists in both places, 5 bytes here and 6 in the game folder.
    put_file(c_drive / "QV" / "SAVE1.SAV", "12345");
    put_file(c_drive / "QV" / "FOO.CFG", "mine!");
    const uint32_t dta = buf + 0x600;
    // Attribute 0 lists files only, each name once though FOO.CFG is in both places.
    auto files = search(*this, m, dta, "C:\\QV\\*.*", 0);
    EXPECT_EQ(files, (std::map<std::string, uint8_t>{{"FOO.CFG", 0}, {"SAVE1.SAV", 0}, {"X.DAT", 0}}));
    // 10h adds folders, so DATA appears with attribute 10h.
    auto all = search(*this, m, dta, "C:\\QV\\*.*", 0x10);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all["DATA"], 0x10);
    // The C: drive folder's copy wins: its size.
    search(*this, m, dta, "C:\\QV\\FOO.CFG", 0);
    // Offset 26 is the size: 5, the C: drive copy's; offset 42, the last byte of the 13-byte name
    // field, is zero.
    EXPECT_EQ(*mem::guest_ptr<uint32_t>(dta + 26), 5u);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(dta + 42), 0);
    // FOO?.* matches FOO.TXT and FOO1.TXT; relative to the current directory.
    EXPECT_EQ(search(*this, m, dta, "DATA\\FOO?.*", 0), (std::map<std::string, uint8_t>{{"FOO1.TXT", 0}}));
    EXPECT_TRUE(search(*this, m, dta, "C:\\QV\\*.XYZ", 0).empty());
}

TEST_F(Dos, FindNextPastTheEndStaysAtNoMoreFiles) {
    call(regs(0x1A00, 0, 0, buf + 0x600));
    // A single match: X.DAT, attribute 0, size 9.
    auto r = call(regs(0x4E00, 0, 0, text(0x100, "C:\\QV\\X.DAT")));
    ASSERT_FALSE(carry(r));
    EXPECT_STREQ(mem::guest_ptr<const char>(buf + 0x600 + 30), "X.DAT");
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(buf + 0x600 + 21), 0);
    EXPECT_EQ(*mem::guest_ptr<uint32_t>(buf + 0x600 + 26), 9u);
    r = call(regs(0x4F00));
    EXPECT_EQ(ax(r), kNoMoreFiles);
    // Asking again past the end keeps answering 18 with carry.
    r = call(regs(0x4F00));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kNoMoreFiles);
    // No match keeps an earlier search of the same DTA.
    call(regs(0x4E00, 0, 0x10, text(0x100, "C:\\QV\\*.*")));
    // The failing find-first leaves that search in place, so the find-next after it continues it.
    r = call(regs(0x4E00, 0, 0, text(0x100, "C:\\QV\\*.NONE")));
    EXPECT_EQ(ax(r), kFileNotFound);
    r = call(regs(0x4F00));
    EXPECT_FALSE(carry(r));
}

struct PatternCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(DosFind, PatternMatching) {
    // Base and extension compare apart: "ABCDEFGH.X" matches "ABCDEFGHIJ.X" as only 8 base
    // characters count, and "X.DAT" matches "X.DATA" on 3 extension characters, yet "X.DA" fails
    // since the "T" meets nothing. "?" may fall past the end, so "FOO?.*" takes "FOO.TXT" and
    // "*.CF?" takes "A.CF". A lone "*" covers the base only, so it fails on "A.TXT"; the
    // lower-case pattern still matches the upper-case name.
    const PatternCase cases[] = {
        {"FOO?.*", "FOO.TXT", true},        {"FOO?.*", "FOO1.TXT", true},
        {"FOO?.*", "FOO12.TXT", false},     {"*.CF?", "A.CF", true},
        {"*.CF?", "A.CFG", true},           {"*.CF?", "A.C", false},
        {"ABCDEFGH.X", "ABCDEFGHIJ.X", true}, {"*.*", "NOEXT", true},
        {"*", "NOEXT", true},               {"*", "A.TXT", false},
        {"a*.txt", "ABC.TXT", true},        {"X.DAT", "X.DA", false},
        {"X.DAT", "X.DATA", true},          {"????????.???", "A.B", true},
        {"B*.*", "A.TXT", false},           {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

// ---- Memory, dates, small functions ---------------------------------------------------------

TEST_F(Dos, AllocatingDosMemoryGivesASelectorOrError8) {
    // 48h with BX 10h paragraphs returns selector 1007h in AX, whose descriptor's base is 600h,
    // segment 60h times 16.
    auto r = call(regs(0x4800, 0x10));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.eax, 0x1007u);
    EXPECT_EQ(m.descriptors.at(0x1007).base, 0x600u);  // the first virtual segment, 60h
    // FFFFh paragraphs cannot be had: error 8, with BX 0.
    r = call(regs(0x4800, 0xFFFF));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(ax(r), kInsufficientMemory);
    EXPECT_EQ(r.ebx & 0xFFFF, 0u);
    // Each call starts with EFLAGS bit 0, carry, set, and 49h, 4Ah and 68h clear it.
    for (uint8_t fn : {0x49, 0x4A, 0x68}) {
        r = regs(uint32_t{fn} << 8);
        r.eflags = 1;
        EXPECT_FALSE(carry(call(r)));
    }
}

TEST_F(Dos, DeterministicDateAndTime) {
    // Deterministic mode with the tick count and the BIOS clock reads at zero makes the date and
    // time fixed.
    runtime::set_deterministic(true);
    runtime::tick_count.store(0);
    bios::clock_reads().store(0);
    auto r = call(regs(0x2A00));
    EXPECT_EQ(r.ecx & 0xFFFF, 1997u);
    EXPECT_EQ(r.edx & 0xFFFF, 0x0A1Fu);
    EXPECT_EQ(r.eax & 0xFF, 5u);
    r = call(regs(0x2C00));
    EXPECT_EQ(r.ecx & 0xFFFF, 0x0C00u);  // 12:00
    EXPECT_EQ(r.edx & 0xFFFF, 0x0000u);  // the second read: 1 ms, 0 hundredths
    // The date read and the time read each count as one clock read.
    EXPECT_EQ(bios::clock_reads().load(), 2u);
    runtime::set_deterministic(false);
}

struct SmallCase {
    const char* name;
    Registers in;
    uint32_t eax, ebx, ecx, edx;
};

TEST_F(Dos, SmallFunctions) {
    // Known values for 62h to return and for 35h to return for vector 9.
    m.dos.psp_selector = 0x1047;
    m.pm_vectors[0x09].offset = 0x30001234;
    auto with = [](uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0) {
        return regs(eax, ebx, ecx, edx);
    };
    // Each row checks all four 32-bit registers, so the high halves count: 30h replaces all of
    // EAX, while 19h and 0Eh change only AL and keep FFFFh above it; 3306h replaces only BX and
    // clears only DX. For 36h on C:, AX 40h sectors per cluster times CX 200h bytes per sector
    // make 32 KiB clusters, FFFFh of them in BX and DX, about 2 GiB; on D: without a disc AX is
    // FFFFh.
    const SmallCase cases[] = {
        {"version", with(0xFFFF3000, 1, 2, 3), 0x1606, 0, 0, 3},
        {"current drive", with(0xFFFF1900), 0xFFFF1902, 0, 0, 0},
        {"select drive E:", with(0xFFFF0E00, 0, 0, 4), 0xFFFF0E1A, 0, 0, 4},
        {"break flag", with(0x3300, 0, 0, 0xFF), 0x3300, 0, 0, 0},
        {"boot drive", with(0x3305), 0x3305, 0, 0, 3},
        {"true version", with(0x3306, 0xFFFFFFFF, 0, 0xFFFFFFFF), 0x3306, 0xFFFF1606, 0, 0xFFFF0000},
        {"vector", with(0x3509), 0x3509, 0x30001234, 0, 0},
        {"free space C:", with(0x3600, 0, 0, 3), 0x40, 0xFFFF, 0x200, 0xFFFF},
        {"free space D: without a disc", with(0x3600, 0, 0, 4), 0xFFFF, 0, 0, 4},
        {"file time", with(0x5700, 5), 0x5700, 5, 0x5000, 0x2358},
        {"extended error", with(0x5900, 7), 0, 0, 0, 0},
        {"psp", with(0x6200), 0x6200, 0x1047, 0, 0},
        {"console input", with(0x06FF, 0, 0, 0xFF), 0x0600, 0, 0, 0xFF},
        {"ioctl unknown", with(0x4477), 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = call(c.in);
        EXPECT_EQ(r.eax, c.eax) << c.name;
        EXPECT_EQ(r.ebx, c.ebx) << c.name;
        EXPECT_EQ(r.ecx, c.ecx) << c.name;
        EXPECT_EQ(r.edx, c.edx) << c.name;
    }
    // The ES virtual selector starts at 23h; 2Fh, which returns the DTA in EBX, changes it to 2Bh.
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kEs], 0x23u);
    call(regs(0x1A00, 0, 0, 0x12340));
    EXPECT_EQ(call(regs(0x2F00)).ebx, 0x12340u);
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kEs], 0x2Bu);
    // 3301h stores any nonzero DL as 1.
    call(regs(0x3301, 0, 0, 5));
    EXPECT_EQ(m.dos_state.ctrl_break, 1);
    // 25h sets the protected-mode vector's offset to all of EDX.
    call(regs(0x2509, 0, 0, 0x30005678));
    EXPECT_EQ(m.pm_vectors[9].offset, 0x30005678u);
}

// ---- Guest memory checks --------------------------------------------------------------------

TEST_F(Dos, ReadIntoUnmappedConventionalMemoryEndsTheRun) {
    const uint16_t h = must_open("X.DAT", 0);
    // 5000h is below 10000h, so it names DOS memory, and no block lies there: the run ends.
    EXPECT_EQ(fatal(regs(0x3F00, h, 4, 0x5000)), "DOS buffer at unmapped conventional memory 0x5000");
}

TEST_F(Dos, ConventionalMemoryBuffersAreTranslated) {
    auto block = dosmem::alloc_paragraphs(m.conv, 0x10);  // segment 60h: linear 600h-6FFh
    ASSERT_TRUE(block);
    m.owned_blocks.push_back(block->second);
    const uint16_t h = must_open("X.DAT", 0);
    // Linear 600h is the block's start, so the read lands at its host address, block->second.
    auto r = call(regs(0x3F00, h, 9, 0x600));
    EXPECT_EQ(r.eax, 9u);
    EXPECT_EQ(std::string(mem::guest_ptr<const char>(block->second), 9), "game data");
    // Through DS's virtual base.
    runtime::virtual_segments.base[runtime::kDs] = 0x600;
    seek(h, 0, 5);
    // Offset 10h plus DS's base 600h is linear 610h.
    r = call(regs(0x3F00, h, 4, 0x10));
    EXPECT_EQ(std::string(mem::guest_ptr<const char>(block->second + 0x10), 4), "data");
    // Reset so later calls use flat addresses again.
    runtime::virtual_segments.base[runtime::kDs] = 0;
    // A path in DOS memory.
    std::memcpy(mem::guest_ptr<char>(block->second + 0x80), "FOO.CFG", 8);
    // The path at linear 680h is read from the same DOS block.
    EXPECT_FALSE(carry(call(regs(0x3D00, 0, 0, 0x680))));
    // Past the block's end.
    seek(h, 0, 0);
    // 6FCh + 9 = 705h passes the block's end at 700h.
    EXPECT_EQ(fatal(regs(0x3F00, h, 9, 0x6FC)), "DOS buffer 0x6fc+0x9 crosses a conventional memory block");
}

// A page that is certainly not mapped.
uint32_t unmapped_address() {
    // Allocates 64 KiB and releases it at once, so the address is unmapped at that moment; + 100h
    // points inside it.
    platform::MemoryRequest request;
    request.size = 0x10000;
    auto base = platform::allocate(request);
    EXPECT_TRUE(base);
    (void)platform::release(*base);
    return *base + 0x100;
}

struct BadPointerCase {
    const char* name;
    std::function<Registers(Dos&, uint16_t handle, uint32_t bad)> make;
    const char* message_start;
};

TEST_F(Dos, BadGuestPointersEndTheRunAndTouchNothing) {
    // A 128 KiB file opened for writing in the C: drive folder, so a huge read or write would have
    // bytes to move.
    put_file(c_drive / "QV" / "BIG.DAT", std::string(0x20000, 'b'));
    const uint16_t h = must_open("C:\\QV\\BIG.DAT", 2);
    const uint32_t bad = unmapped_address();
    std::string host_text = "C:\\QV\\X.DAT";  // host memory, not the game's
    // A host address cut to 32 bits; it is no memory of the game's, so passing it must end the
    // run.
    const auto host_pointer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host_text.data()));
    const uint32_t end = buf + kBufSize;
    // Each case is one call that must end the run with the given message; the two huge-count
    // writes use buf itself, and 80000000h or FFFFFFFFh bytes fit in no block.
    const BadPointerCase cases[] = {
        {"open, unmapped path", [](Dos& t, uint16_t, uint32_t b) { return t.regs(0x3D00, 0, 0, b); },
         "DOS string at"},
        {"open, path below 10000h outside DOS memory", [](Dos& t, uint16_t, uint32_t) {
             return t.regs(0x3D00, 0, 0, 0x1234); }, "DOS string at 0x1234"},
        {"open, path in host memory",
         [host_pointer](Dos& t, uint16_t, uint32_t) { return t.regs(0x3D00, 0, 0, host_pointer); },
         "DOS string at"},
        {"open, path running off the end of its block",
         [end](Dos& t, uint16_t, uint32_t) {
             // "ABCD" with no zero in the block's last 4 bytes, so the string runs off the block's
             // end.
             t.text(kBufSize - 4, "ABCD", false);
             return t.regs(0x3D00, 0, 0, end - 4);
         },
         "DOS string at"},
        {"print, unmapped", [](Dos& t, uint16_t, uint32_t b) { return t.regs(0x0900, 0, 0, b); }, "DOS string at"},
        {"read, unmapped buffer", [](Dos& t, uint16_t hh, uint32_t b) { return t.regs(0x3F00, hh, 16, b); },
         "DOS buffer"},
        {"read, buffer straddling the end of its block",
         [end](Dos& t, uint16_t hh, uint32_t) { return t.regs(0x3F00, hh, 0x100, end - 0x80); }, "DOS buffer"},
        {"read, huge count into a small buffer",
         [end](Dos& t, uint16_t hh, uint32_t) { return t.regs(0x3F00, hh, 0xFFFFFFFF, end - 0x1000); },
         "DOS buffer"},
        {"write, huge count", [](Dos& t, uint16_t hh, uint32_t) { return t.regs(0x4000, hh, 0x80000000, t.buf); },
         "DOS buffer"},
        {"write, count past 4 GiB",
         [](Dos& t, uint16_t hh, uint32_t) { return t.regs(0x4000, hh, 0xFFFFFFFF, t.buf); }, "DOS buffer"},
        {"write, host memory",
         [host_pointer](Dos& t, uint16_t hh, uint32_t) { return t.regs(0x4000, hh, 4, host_pointer); },
         "DOS buffer"},
        {"rename, unmapped new name",
         [](Dos& t, uint16_t, uint32_t b) {
             auto r = t.regs(0x5600, 0, 0, t.text(0x100, "C:\\QV\\BIG.DAT"));
             r.edi = b;
             return r;
         },
         "DOS string at"},
        {"current directory into unmapped memory",
         [](Dos& t, uint16_t, uint32_t b) {
             auto r = t.regs(0x4700);
             r.esi = b;
             return r;
         },
         "DOS buffer"},
        {"find first with the DTA unmapped",
         [](Dos& t, uint16_t, uint32_t b) {
             // Setting the DTA to an unmapped address is accepted; the run ends when find-first
             // writes there.
             t.call(t.regs(0x1A00, 0, 0, b));
             return t.regs(0x4E00, 0, 0, t.text(0x100, "C:\\QV\\*.*"));
         },
         "DOS buffer"},
    };
    // The whole test folder before and after: no case may create, change or remove a file; the log
    // is left out because it grows.
    const auto before = tree(root.path());
    for (const auto& c : cases) {
        const std::string message = fatal(c.make(*this, h, bad));
        EXPECT_TRUE(message.starts_with(c.message_start)) << c.name << ": " << message;
    }
    const auto after = tree(root.path());
    EXPECT_EQ(before.size(), after.size());
    for (const auto& [name, contents] : before) {
        if (name == "log.txt") continue;
        EXPECT_EQ(after.at(name), contents) << name;
    }
}

TEST_F(Dos, AHugeReadOfAShortFileFitsItsBuffer) {
    // The count is read only as far as the file gives bytes.
    const uint16_t h = must_open("X.DAT", 0);
    // Only 9 bytes of room at the block's end, and X.DAT holds 9: the read stays inside the room
    // and returns 9.
    const auto r = call(regs(0x3F00, h, 0xFFFFFFFF, buf + kBufSize - 9));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.eax, 9u);
}

// ---- Hostile DOS paths ----------------------------------------------------------------------

struct HostileCase {
    const char* path;
    uint16_t open_error;    // open for reading
    uint16_t create_error;  // create
};

TEST_F(Dos, HostileDosPathsGiveDosErrorsAndNothingOnTheHost) {
    put_file(root / "OUTSIDE.TXT", "outside");
    std::string long_path = "C:\\QV";
    while (long_path.size() < 1024) long_path += "\\A";
    // Each row gives the error opening for reading and creating must return; device names such as
    // NUL, CON and COM1 are refused here rather than opened as devices, and D: without a disc
    // finds nothing.
    const HostileCase cases[] = {
        {"A:B", 2, 5},
        {"Z:\\X.DAT", 2, 5},
        {"D:\\X.DAT", 2, 5},
        {"NUL", 2, 5},
        {"CON", 2, 5},
        {"COM1", 2, 5},
        {"C:\\QV\\LPT1.TXT", 2, 5},
        {"C:\\QV\\X.DAT.", 2, 3},
        {"C:\\QV\\X.DAT ", 2, 3},
        {"C:\\QV\\X .DAT", 2, 3},
        {"C:\\QV\\A*B.DAT", 2, 3},
        {"C:\\QV\\A?B.DAT", 2, 3},
        {"C:\\QV\\A<B.DAT", 2, 3},
        {"C:\\QV\\A|B.DAT", 2, 3},
        {"C:\\QV\\A\"B.DAT", 2, 3},
        {"C:\\QV\\X.DAT:STREAM", 3, 3},
        {"C:\\QV\\TOOLONGNAME.DAT", 2, 3},
        {"C:\\QV\\\x01.DAT", 3, 3},
        {"\\\\SERVER\\SHARE\\X.DAT", 2, 3},
        // Longer than a DOS path may be: refused before it is looked up.
        {long_path.c_str(), 3, 3},
    };
    const auto before_game = tree(game);
    // Each path goes through open for reading and for writing, create, make folder, delete, and
    // rename of X.DAT to it; every one must set carry.
    for (const auto& c : cases) {
        auto r = open(c.path, 0);
        EXPECT_TRUE(carry(r)) << c.path;
        EXPECT_EQ(ax(r), c.open_error) << "open " << c.path;
        r = open(c.path, 2);
        EXPECT_TRUE(carry(r)) << c.path;
        r = call(regs(0x3C00, 0, 0, text(0x100, c.path)));
        EXPECT_TRUE(carry(r)) << c.path;
        EXPECT_EQ(ax(r), c.create_error) << "create " << c.path;
        r = call(regs(0x3900, 0, 0, text(0x100, c.path)));
        EXPECT_TRUE(carry(r)) << "mkdir " << c.path;
        r = call(regs(0x4100, 0, 0, text(0x100, c.path)));
        EXPECT_TRUE(carry(r)) << "delete " << c.path;
        auto rn = regs(0x5600, 0, 0, text(0x100, "C:\\QV\\X.DAT"));
        rn.edi = text(0x300, c.path);
        EXPECT_TRUE(carry(call(rn))) << "rename " << c.path;
    }
    // The file above the drives, the game folder and the C: drive folder all come through
    // unchanged.
    EXPECT_EQ(file_text(root / "OUTSIDE.TXT"), "outside");
    EXPECT_EQ(tree(game), before_game);
    // Nothing but the QV folder appeared in the C: drive folder.
    EXPECT_EQ(tree(c_drive), (std::map<std::string, std::string>{{"QV", "<dir>"}}));
    EXPECT_FALSE(fs::exists(root / "NUL"));
}

// ".." at a root stays at the root, as in DOS: climbing out of C:\QV ends in the C: drive
// folder, never above it.
TEST_F(Dos, DotsAtTheRootStayInTheDrive) {
    put_file(root / "OUTSIDE.TXT", "outside");
    // From C:\QV three ".." steps pass the root; the extra ones stay at C:\, where no OUTSIDE.TXT
    // exists, so it is not found.
    for (const char* path : {"C:\\QV\\..\\..\\..\\OUTSIDE.TXT", "..\\..\\..\\OUTSIDE.TXT"}) {
        auto r = open(path, 0);
        EXPECT_TRUE(carry(r)) << path;
        EXPECT_EQ(ax(r), kFileNotFound) << path;
    }
    // Creating through the same dots makes C:\OUTSIDE.TXT in the C: drive folder, and the host
    // file above it keeps its text.
    const uint16_t handle = must_create("..\\..\\..\\OUTSIDE.TXT");
    auto r = regs(0x4000, handle, 4, text(0x200, "mine"));
    EXPECT_FALSE(carry(call(r)));
    EXPECT_FALSE(carry(call(regs(0x3E00, handle))));
    EXPECT_EQ(file_text(c_drive / "OUTSIDE.TXT"), "mine");
    EXPECT_EQ(file_text(root / "OUTSIDE.TXT"), "outside");
}

}  // namespace
}  // namespace qv::dos
