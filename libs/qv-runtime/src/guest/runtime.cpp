#include "guest/runtime.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "disc.hpp"
#include "guest/env.hpp"
#include "hardware/events.hpp"
#include "iso9660.hpp"
#include "le.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "process.hpp"
#include "guest/report.hpp"
#include "sha256.hpp"
#include "sound/rumble_telemetry.hpp"
#include "thread.hpp"
#include "guest/trap.hpp"
#include "dos/vfs.hpp"

namespace qv::runtime {

namespace {

constexpr uint32_t kGuestStackSize = 0x100000;
constexpr uint32_t kGuestStackAddress = 0x38000000;
constexpr uint32_t kGuestThreadStack = 4u << 20;

std::atomic<bool> g_deterministic{false};
std::atomic<bool> g_stop{false};
// The game-time run limit in nanoseconds (deterministic mode); -1 when none.
std::atomic<int64_t> g_game_limit{-1};

// The executable and where the game's files come from: the guest file system mounted over
// the folder or the disc the executable was read from.
struct Executable {
    std::vector<uint8_t> bytes;
    std::string path;  // as held after reading: the last component for a folder
    vfs::Vfs vfs;
};

// Mounts the game (a folder, else a CD image) and reads the executable through the guest file
// system: from the top of the installed folder by its last component (under the name the folder
// stores it by, matched in any case), or from the disc by its whole path.
std::expected<Executable, std::string> read_executable(const RunOptions& options) {
    Executable exe;
    std::error_code ec;
    if (std::filesystem::is_directory(options.game, ec)) {
        auto mounted = vfs::mount_folder(options.game, options.c_drive);
        if (!mounted) return std::unexpected(mounted.error());
        exe.vfs = std::move(*mounted);
        exe.path = stored_name(exe.vfs, options.executable).value_or(last_component(options.executable));
        // A folder is no executable (and cannot be read as one on every system).
        const std::filesystem::path joined = options.game / disc::path_from_utf8(exe.path);
        if (std::filesystem::is_directory(joined, ec))
            return std::unexpected(fmt::format("{} is a folder, not the game's executable", disc::path_text(joined)));
    } else {
        exe.path = options.executable;
        auto image = disc::open_image(options.game);
        if (!image) {
            return std::unexpected(
                fmt::format("{}: {}", disc::path_text(options.game), disc::fmt_error(image.error())));
        }
        auto disc = std::make_shared<disc::DiscImage>(std::move(*image));
        // The mount's error says why the disc's file system cannot be opened.
        auto mounted = vfs::mount_disc(disc, options.c_drive);
        if (!mounted) return std::unexpected(mounted.error());
        exe.vfs = std::move(*mounted);
        // A directory of the disc is no executable: its records are not read as one.
        if (exe.vfs.iso) {
            auto entry = iso9660::find_path(*exe.vfs.iso, exe.path);
            if (entry && *entry && (*entry)->directory)
                return std::unexpected(fmt::format("{} is a folder on the disc, not the game's executable", exe.path));
        }
    }
    auto bytes = vfs::read_game_file(exe.vfs, exe.path);
    if (!bytes) return std::unexpected(bytes.error());
    exe.bytes = std::move(*bytes);
    return exe;
}

// A block of guest memory tried at each place in turn.
std::optional<uint32_t> place_block(uint32_t size, platform::Protection protection,
                                    std::optional<uint32_t> fixed, bool arena_first) {
    if (arena_first) {
        if (auto b = mem::arena_alloc(size, protection)) return b;
        if (auto b = mem::alloc_block(std::nullopt, size, protection)) return b;
    }
    if (fixed) {
        if (auto b = mem::alloc_block(fixed, size, protection)) return b;
    }
    return mem::alloc_block(std::nullopt, size, protection);
}


// Stops whatever reads the Machine besides the main thread, then withdraws the global pointer.
void withdraw(Machine& machine) {
    if (machine.interrupts) {
        machine.interrupts->stop->store(true);
        while (!machine.interrupts->finished->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    publish_machine(nullptr);
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

void run_limit_watchdog(std::chrono::nanoseconds limit) {
    std::this_thread::sleep_for(limit);
    request_stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    exit_process(0);
}

}  // namespace

std::atomic<uint64_t> tick_count{0};

void set_deterministic(bool on) { g_deterministic.store(on); }
bool is_deterministic() { return g_deterministic.load(); }
void request_stop() { g_stop.store(true); }
bool stop_requested() { return g_stop.load(); }

namespace {
// The calling thread's writes in flight (nested scopes count once each).
thread_local uint32_t t_own_writes = 0;
// How long an exit waits for a write in flight (a write to a slow or stalled drive must not keep
// the process alive for good).
constexpr std::chrono::seconds kExitWriteWait{5};
}  // namespace

void WriteGate::enter() {
    writes_.fetch_add(1);
    if (closed_.load()) {
        // The process is ending: this write never begins.
        writes_.fetch_sub(1);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ++t_own_writes;
}

void WriteGate::leave() {
    --t_own_writes;
    writes_.fetch_sub(1);
}

bool WriteGate::close(std::chrono::milliseconds limit) {
    closed_.store(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (writes_.load() > t_own_writes) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

WriteGate& host_writes() {
    static WriteGate* gate = new WriteGate;  // never destroyed: used until the process ends
    return *gate;
}

void exit_process(uint32_t code) {
    rumble::stop_all();
    // The diagnostics' files get what they still hold, and their log lines go out.
    if (Machine* machine = machine_or_null()) {
        for (auto& write : machine->exit_writers) write(*machine);
        log::flush();
    }
    host_writes().close(kExitWriteWait);
    platform::exit_now(code);
}

void check_run_limit(Machine& machine) {
    const int64_t limit = g_game_limit.load();
    if (is_deterministic() && limit >= 0) {
        const double seconds = static_cast<double>(tick_count.load()) / (1193182.0 / 11931.0);
        if (seconds * 1e9 >= static_cast<double>(limit)) request_stop();
    }
    if (!stop_requested()) return;
    if (machine.interrupts) machine.interrupts->stop->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log::info("run time limit reached");
    final_report(machine);
    log::flush();
    exit_process(0);
}

std::string last_component(std::string_view path) {
    const size_t at = path.find_last_of("\\/");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::optional<std::string> stored_name(const vfs::Vfs& vfs, std::string_view executable) {
    if (vfs.installed) {
        const std::string name = last_component(executable);
        if (name.empty()) return std::nullopt;
        std::optional<std::string> folded;
        std::error_code ec;
        std::filesystem::directory_iterator it(*vfs.installed, std::filesystem::directory_options::skip_permission_denied,
                                               ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::u8string own = it->path().filename().u8string();
            std::string entry(own.begin(), own.end());
            if (entry == name) return entry;
            // Of several names that differ only in case (a system that tells them apart), the
            // first in byte order, whatever order the system lists them in.
            if (ascii_equal_fold(entry, name) && (!folded || entry < *folded)) folded = std::move(entry);
        }
        return folded;
    }
    if (!vfs.iso) return std::nullopt;
    auto entry = iso9660::find_path(*vfs.iso, executable);
    if (!entry || !*entry) return std::nullopt;
    return (*entry)->name;
}

std::string program_path(const vfs::Vfs& vfs, std::string_view executable) {
    std::string name = stored_name(vfs, executable).value_or(last_component(executable));
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return "C:\\QV\\" + name;
}

std::expected<std::vector<uint8_t>, std::string> environment_block(std::span<const std::string> extra,
                                                                   std::string_view program_path,
                                                                   uint32_t capacity) {
    static constexpr std::string_view kBuiltIn[] = {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\", "DOS4G=QUIET",
                                                    "BLASTER=A220 I5 D1 H5 T6"};
    std::vector<uint8_t> block;
    auto append = [&](std::string_view text) {
        block.insert(block.end(), text.begin(), text.end());
        block.push_back(0);
    };
    for (auto text : kBuiltIn) append(text);
    for (const auto& text : extra) append(text);
    block.push_back(0);
    block.push_back(1);
    block.push_back(0);
    append(program_path);
    if (block.size() > capacity) {
        return std::unexpected(fmt::format(
            "the DOS environment needs {} bytes, more than its block of {:#x} bytes", block.size(), capacity));
    }
    return block;
}

uint32_t enter_guest(const guest::GuestRegisterBlock& regs) { return guest::enter(regs); }

uint32_t guest_thread_main(Machine& machine, const guest::GuestRegisterBlock& regs) {
    if (!machine.interrupts) stop_process("the interrupt context does not exist");
    events::spawn_pit_thread(*machine.interrupts);
    // Host work (every hook's handler, the Glide emulation and the drawing backend, driver code
    // among it) runs on this thread's own stack, not on the game's 1 MiB: guest::enter and the
    // hook entry switch the stacks, and the thread block's stack bounds with them.
    guest::GuestRegisterBlock block = regs;
    const platform::StackBounds own = platform::stack_bounds();
    block.host_high = own.high;
    block.host_low = own.high > kGuestThreadStack ? own.high - kGuestThreadStack : 0;
    block.game_low = machine.stack.base;
    block.game_high = machine.stack.top;
    block.game_teb[0] = machine.stack.top;
    block.game_teb[1] = machine.stack.base;
    block.game_teb[2] = machine.stack.base;
    return enter_guest(block);
}

std::expected<uint32_t, std::string> run(RunOptions options) {
    // 1. The executable.
    auto exe = read_executable(options);
    if (!exe) return std::unexpected(exe.error());

    // 2, 3. Its build.
    const std::string digest = sha256::to_hex(sha256::digest(exe->bytes));
    auto build = supported_build(digest);
    if (!build) {
        return std::unexpected(fmt::format("{} (sha256 {}) is not a supported executable", exe->path, digest));
    }
    log::info("executable {} = {}", exe->path, build->description);

    // 4. The image. (First the selectors the game's tables hand out: the running thread's.)
    {
        const platform::HostSegments host = platform::host_segments();
        if (auto taken = dpmi::use_host_selectors(host.cs, host.ds); !taken) return std::unexpected(taken.error());
    }
    auto module = le::parse(exe->bytes);
    if (!module) return std::unexpected(le::fmt_error(module.error()));
    auto machine = std::make_unique<Machine>();
    auto image = mem::load_image(*module, mem::kPreferredImageBase);
    if (!image) return std::unexpected(image.error());
    machine->image = std::move(*image);
    machine->owned_blocks.push_back(machine->image.base);
    const auto& layout = machine->image;
    log::info("image loaded at {:#010x}-{:#010x}, entry {:#010x}", layout.base, layout.base + layout.span,
              layout.entry);
    for (const auto& row : layout.link_map) {
        log::debug("  obj{} link {:#08x} -> {:#010x} size {:#x}{}", row.object, row.link_base, row.host_base,
                   row.size, row.executable ? " code" : "");
    }

    const bool deterministic = is_deterministic();
    // 5. The guest stack.
    // With a guard page and slack below it, so that an overflow reaches the fatal report.
    auto stack = place_block(platform::kStackGuardArea + kGuestStackSize, platform::Protection::read_write,
                             kGuestStackAddress, deterministic);
    if (!stack) return std::unexpected(std::string("cannot allocate guest stack"));
    machine->owned_blocks.push_back(*stack);
    const platform::GuardedStack guarded = platform::guarded_stack_layout(*stack, kGuestStackSize);
    if (auto guard = platform::set_guard_pages(guarded.guard, platform::page_size()); !guard)
        return std::unexpected(guard.error());
    machine->stack = GuestStack{guarded.low, guarded.high};

    // 6. The runtime arena.
    auto arena = place_block(kArenaSize, platform::Protection::execute_read_write, std::nullopt, deterministic);
    if (!arena) stop_process("cannot allocate executable arena");
    machine->owned_blocks.push_back(*arena);
    machine->arena.base = *arena;
    machine->arena.size = kArenaSize;
    std::memset(mem::guest_ptr<void>(*arena), 0xCC, kArenaScratch);

    // 7. The program path.
    machine->dos.program_path = program_path(exe->vfs, exe->path);

    // 8. The members built here.
    machine->descriptors = dpmi::initial_descriptors();
    machine->vfs = std::move(exe->vfs);
    machine->cd_audio.disc = machine->vfs.disc;
    machine->cd_audio.audio = options.audio;
    machine->sos = sos_digi::SosDigi(options.audio);
    machine->logs_folder = options.logs_folder;
    machine->options = GameOptions{options.draw_distance_percent, options.fps_cap, options.unlock_all,
                                   options.interpolate};
    machine->backend = std::move(options.backend);
    {
        const auto value = env::read("QV_STEP_TRACE");
        machine->step_trace = step_trace_from(value ? std::optional<std::string_view>(env::trim(*value))
                                                    : std::nullopt);
    }
    machine->interrupt_flag->store(1);
    machine->build = *build;
    machine->exit_target = guest::leave_address();

    // 9. Conventional memory.
    if (auto region = platform::query(0xC0000);
        region && region->state == platform::RegionState::reserved && region->allocation_base == 0xC0000) {
        dosmem::init_free_list(machine->conv);
        log::info("conventional memory: real, linear {:#x}-{:#x}", 0xC0000, 0x100000);
    } else {
        log::warn("conventional memory: virtual (start through the launcher for native-speed DOS memory)");
    }

    // 10. The interrupt vector table and the BIOS data area.
    auto bios = dosmem::map_virtual(machine->conv, 0, 0x60);
    if (!bios) return std::unexpected(std::string("cannot place BIOS data area"));
    machine->owned_blocks.push_back(*bios);
    machine->dos.bios_data = *bios;
    mem::store<uint16_t>(*bios + 0x410, 0x0026);
    mem::store<uint16_t>(*bios + 0x413, 0x0280);
    mem::store<uint8_t>(*bios + 0x449, 3);
    mem::store<uint16_t>(*bios + 0x44A, 0x0050);
    mem::store<uint8_t>(*bios + 0x484, 0x18);

    // 11. The program segment prefix.
    auto psp = dosmem::alloc_paragraphs(machine->conv, 0x10);
    if (!psp) return std::unexpected(std::string("cannot allocate PSP"));
    if (!machine->conv.real) machine->owned_blocks.push_back(psp->second);
    machine->dos.psp_segment = psp->first;
    machine->dos.psp_address = psp->second;
    mem::store<uint8_t>(psp->second + 0, 0xCD);
    mem::store<uint8_t>(psp->second + 1, 0x20);
    mem::store<uint16_t>(psp->second + 2, 0x9FFF);
    mem::store<uint8_t>(psp->second + 0x80, 0);
    mem::store<uint8_t>(psp->second + 0x81, 0x0D);
    machine->dos.psp_selector =
        dpmi::alloc_selector(machine->descriptors, dpmi::Descriptor{uint32_t{psp->first} * 16, 0xFFFF, 0xF3})
            .value_or(dpmi::kFlatData);

    // 12. The DOS environment.
    auto block = environment_block(options.extra_environment, machine->dos.program_path);
    if (!block) return std::unexpected(block.error());
    auto environment = mem::alloc_guest_block(kEnvironmentSize);
    if (!environment) return std::unexpected(std::string("cannot allocate environment"));
    machine->owned_blocks.push_back(*environment);
    std::memcpy(mem::guest_ptr<void>(*environment), block->data(), block->size());
    machine->dos.environment = *environment;
    mem::store<uint16_t>(psp->second + 0x2C, dpmi::kFlatData);

    // 13. The interrupt context.
    machine->interrupts = events::interrupt_context_new(layout.base, layout.base + layout.span, machine->interrupt_flag);
    machine->owned_blocks.push_back(machine->interrupts->stack_block);

    // 14, 15. Publish the Machine; the trap handler.
    publish_machine(machine.get());
    if (auto installed = trap::install(); !installed) {
        publish_machine(nullptr);
        return std::unexpected(installed.error());
    }

    // 16. The build's installer.
    if (auto installed = build->installer(*machine); !installed) {
        publish_machine(nullptr);
        return std::unexpected(installed.error());
    }

    // 17. Thread "guest".
    guest::GuestRegisterBlock regs;
    regs.esp = (machine->stack.top & ~uint32_t{15}) - 0x40;
    regs.eip = layout.entry;
    uint32_t status = 0;
    Machine* published = machine.get();
    auto guest_thread = platform::start_thread(
        "guest", kGuestThreadStack, [published, regs, &status] { status = guest_thread_main(*published, regs); });
    if (!guest_thread) {
        withdraw(*machine);
        return std::unexpected(guest_thread.error());
    }

    // 18. The diagnostics that watch the "guest" thread (the sampler, with QV_SAMPLE).
    for (auto& start : machine->guest_started) start(*machine, guest_thread->handle());

    // 19. The run-time limit.
    if (deterministic) {
        g_game_limit.store(options.run_limit ? options.run_limit->count() : -1);
    } else if (options.run_limit) {
        const auto limit = *options.run_limit;
        auto watchdog = platform::start_thread("watchdog", 64 * 1024, [limit] { run_limit_watchdog(limit); });
        if (!watchdog) stop_process(watchdog.error());
        watchdog->detach();
    }

    // 20. Wait for the game, report, and take the Machine down after everything that reads it.
    if (auto joined = guest_thread->join(); !joined) stop_process(joined.error());
    final_report(*machine);
    for (auto& write : machine->exit_writers) write(*machine);
    if (machine->exit_status) {
        for (auto& report : machine->exit_reports) report(*machine);
    }
    log::flush();
    withdraw(*machine);
    machine.reset();
    return status;
}

}  // namespace qv::runtime
