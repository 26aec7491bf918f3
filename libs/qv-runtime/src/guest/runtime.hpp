// The one entry into the guest machine: runtime::run loads the game's executable, builds the
// Machine, installs the build's hooks, runs the game on thread "guest" and returns its DOS
// exit status. Also the process-wide deterministic flag, the run limit and the process exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"
#include "guest/builds.hpp"
#include "backend/render_backend.hpp"
#include "guest/guest.hpp"

namespace qv::vfs {
struct Vfs;
}

namespace qv::runtime {

struct Machine;

struct RunOptions {
    std::filesystem::path game;      // the installed game folder or a CD image file
    std::filesystem::path c_drive;   // the host folder standing for the guest's drive C:
    std::string executable = "START0\\TOMBRIX.EXE";  // the executable inside the game
    std::vector<std::string> extra_environment;      // appended after the built-in entries
    uint32_t draw_distance_percent = 100;
    uint32_t fps_cap = 0;
    bool unlock_all = false;
    bool interpolate = false;
    std::optional<std::chrono::nanoseconds> run_limit;
    audio::AudioHandle audio;  // sound output; null when there is none
    // The logs folder (where runtime.log is): the end-of-run report writes the executed-address
    // trace there. Empty when no log folder can be written: the trace is then not written.
    std::filesystem::path logs_folder;
    // The drawing backend (shared so that the options stay copyable); without one the game runs
    // on a NullBackend.
    std::shared_ptr<glide::RenderBackend> backend;
};

// The game's exit status, or an error text when anything before the game's start failed.
std::expected<uint32_t, std::string> run(RunOptions options);

// The timer's tick count at 1193182/11931 Hz, read by every clock of the guest.
extern std::atomic<uint64_t> tick_count;

void set_deterministic(bool on);
bool is_deterministic();

// Called after every buffer swap: returns, or ends the run when the limit has passed.
void check_run_limit(Machine& machine);
// Sets the stop flag (the watchdog's and the limit's).
void request_stop();
bool stop_requested();

// Ends the process with the code; does not return. Every controller's vibration is stopped
// first (rumble::stop_all), then the published Machine's exit writers run (the diagnostics'
// buffered rows and pending report lines). A DOS write in flight on another thread is finished
// first (see WriteGate), so that an exit from the run-time limit or the window-closed watcher
// never cuts a file the game is writing in the middle of one write call.
[[noreturn]] void exit_process(uint32_t code);

// The game's writes to host files against the process's exit. A DOS write call holds the gate
// for its host writes; closing the gate (the exit) waits for the writes in flight on other
// threads, and a write that would begin after it never begins (its thread waits for the end of
// the process). The calling thread's own write in flight is not waited for (a fatal error inside
// a write ends the process at once).
class WriteGate {
public:
    void enter();
    void leave();
    // Closes the gate and waits at most `limit` for the other threads' writes; true when none is
    // left.
    bool close(std::chrono::milliseconds limit);

private:
    std::atomic<bool> closed_{false};
    std::atomic<uint32_t> writes_{0};
};
// The process's gate, closed by exit_process.
WriteGate& host_writes();
// Holds the process's gate for one DOS write.
class HostWriteScope {
public:
    HostWriteScope() { host_writes().enter(); }
    ~HostWriteScope() { host_writes().leave(); }
    HostWriteScope(const HostWriteScope&) = delete;
    HostWriteScope& operator=(const HostWriteScope&) = delete;
};

// The executable's last path component ("START0\TOMBRIX.EXE" -> "TOMBRIX.EXE").
std::string last_component(std::string_view path);

// The name under which the game's copy stores the executable, whatever the case in which it is
// named (`executable` as --exe gives it, with "\" or "/"): in the installed folder the entry of
// its top whose name equals the last component (the exact name first, then ASCII
// case-insensitively); on the disc the last component of the file found at the whole path.
// Nothing when the copy holds no such entry.
std::optional<std::string> stored_name(const vfs::Vfs& vfs, std::string_view executable);

// The program path handed to the game in its DOS environment and on its command line: "C:\QV\"
// and the executable's name as the game's copy stores it, in upper case as DOS gives every name
// (--exe start0/tombrix.exe gives C:\QV\TOMBRIX.EXE, as a start without --exe does).
std::string program_path(const vfs::Vfs& vfs, std::string_view executable);

// The DOS environment block: each text with a NUL, one more NUL, the word 1, the program path
// and a NUL. Refused when it does not fit in `capacity` bytes.
inline constexpr uint32_t kEnvironmentSize = 0x1000;
std::expected<std::vector<uint8_t>, std::string> environment_block(
    std::span<const std::string> extra, std::string_view program_path,
    uint32_t capacity = kEnvironmentSize);

// Enters the game with the registers on the calling thread; returns its exit status.
uint32_t enter_guest(const guest::GuestRegisterBlock& regs);
// The body of thread "guest".
uint32_t guest_thread_main(Machine& machine, const guest::GuestRegisterBlock& regs);

}  // namespace qv::runtime
