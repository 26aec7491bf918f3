/*
 * Patches the game's image so the host serves parts of it: start-up code, the HMI timer entry
 * points, the deterministic tick wait, observers, segment sites and host hazards. Every place is
 * named by a link address and converted through the image's link map to a host address before
 * bytes are read or written. A hook handler ends by setting the HookAction, either to continue at
 * its trampoline context or to resume at another host address. install_host_hazard_sites reads
 * machine.segment_sites and machine.segjit.protected_bytes, so it runs after
 * install_segment_sites.
 */
#include "guest/installer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "guest/env.hpp"
#include "hardware/events.hpp"
#include "sound/hmi.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/runtime.hpp"
#include "guest/segjit.hpp"
#include "x86_scan.hpp"

namespace qv::runtime {

namespace {

// Limit passed to events::tick_step for each wait, so a tick variable that never reaches its
// target cannot hold the hook forever.
constexpr uint32_t kTickWaitPasses = 1000;

template <typename T>
void store(const mem::LinkMap& map, uint32_t link, T value) {
    // The link address is turned into a host address first; T sets the width of the write.
    mem::store(mem::link_to_host(map, link), value);
}

}  // namespace

std::expected<void, std::string> install_cstart(Machine& machine) {
    return hooks::patch_site(machine, "cstart: DOS/4GW environment setup", link::kCstartSite,
                             machine.build.sites.cstart, &cstart_hook, 0);
}

std::expected<void, std::string> install_hmi_timer(Machine& machine) {
    const SiteBytes& b = machine.build.sites;
    struct Site {
        const char* name;
        uint32_t link;
        // A reference into machine.build.sites, which outlives this local array.
        const std::vector<uint8_t>& bytes;
        hooks::HookHandler handler;
    };
    const Site sites[] = {
        {"sosTIMERInitSystem", link::kTimerInitSystem, b.timer_init_system, &hmi::timer_init_system},
        {"sosTIMERUnInitSystem", link::kTimerUnInitSystem, b.timer_uninit_system, &hmi::timer_uninit_system},
        {"sosTIMERRegisterEvent", link::kTimerRegisterEvent, b.timer_register_event, &hmi::timer_register_event},
        {"sosTIMERAlterEventRate", link::kTimerAlterEventRate, b.timer_alter_rate, &hmi::timer_alter_rate},
        {"sosTIMERRemoveEvent", link::kTimerRemoveEvent, b.timer_remove_event, &hmi::timer_remove_event},
        {"sosTIMERGetEventRate", link::kTimerGetEventRate, b.timer_get_rate, &hmi::timer_get_rate},
    };
    for (const auto& site : sites) {
        // The first failure is returned at once; sites patched before it are not undone here.
        if (auto r = hooks::patch_site(machine, site.name, site.link, site.bytes, site.handler, 0); !r) return r;
    }
    return {};
}

std::expected<void, std::string> install_tick_wait(Machine& machine) {
    // Outside deterministic mode this succeeds without hooking anything.
    if (!is_deterministic()) return {};
    return hooks::install_hook(machine, "tick wait (deterministic)", link::kTickWait, &tick_wait_hook);
}

void install_hmi_observers(Machine& machine) {
    if (!env::read("QV_OBSERVE_HMI")) return;
    for (const uint32_t routine : hmi::kObservedRoutines) {
        // A routine that cannot be hooked is only a warning; the remaining routines are still
        // tried.
        if (auto r = hooks::add_hook(machine, "hmi observer", routine, &hmi::observe_hook, hooks::kObserveFirst); !r) {
            log::warn("{}", r.error());
        }
    }
}

void tick_wait_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    const auto& map = machine.image.link_map;
    // Read from guest memory on every call, so a value the game changes takes effect at the next
    // wait.
    const uint8_t ticks = *mem::guest_ptr<const uint8_t>(mem::link_to_host(map, link::kTicksPerFrame));
    // Without an interrupt controller no time is advanced and the wait simply continues.
    if (machine.interrupts) {
        events::tick_step(machine, *machine.interrupts, mem::link_to_host(map, link::kTickVariable), ticks,
                          kTickWaitPasses);
    }
    action = hooks::HookAction::Continue(context);
}

void cstart_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t) {
    const auto& map = machine.image.link_map;
    // These stores set the variables the game's start-up code would have filled in before resuming
    // past it.
    store<uint8_t>(map, link::kExtenderFlags, 1);
    store<uint8_t>(map, link::kExtenderFlags + 1, 0);
    store<uint16_t>(map, link::kCstartFlatSelector, dpmi::kFlatData);
    store<uint32_t>(map, link::kEnvironmentPointer, machine.dos.environment);
    store<uint16_t>(map, link::kEnvironmentSelector, dpmi::kFlatData);
    store<uint16_t>(map, link::kPspSelector, machine.dos.psp_selector);

    // The zero, the program path and its zero stay inside the game's buffer: a longer path is cut.
    const uint32_t area = mem::link_to_host(map, link::kCommandLineArea);
    // Rounds up to a 16-byte boundary: area 0x1003 gives buffer 0x1010.
    const uint32_t buffer = (area + 15) & ~uint32_t{15};
    // Room for the path after the alignment gap and the two zero bytes. With a 0x100-byte area and
    // a 13-byte gap, 256 - 13 - 2 = 241 characters fit.
    const uint32_t room = link::kCommandLineAreaSize - (buffer - area) - 2;
    const std::string_view path = std::string_view(machine.dos.program_path).substr(0, room);
    if (path.size() < machine.dos.program_path.size())
        log::warn("cstart: program path cut to {} characters: '{}'", path.size(), machine.dos.program_path);
    uint8_t* p = mem::guest_ptr<uint8_t>(buffer);
    p[0] = 0;
    std::memcpy(p + 1, path.data(), path.size());
    p[1 + path.size()] = 0;
    // ESI points at the path's first character; EDI points one past its terminating zero. For
    // "A.EXE" at buffer B, ESI = B+1 and EDI = B+7.
    regs.esi = buffer + 1;
    regs.edi = buffer + 2 + static_cast<uint32_t>(path.size());
    regs.ebp = 0;
    log::debug("cstart: command line at {:#x}, program '{}'", buffer, path);
    // Resumes at the start-up code's continuation instead of the trampoline, so the replaced code
    // does not run.
    action = hooks::HookAction::Continue(mem::link_to_host(map, link::kCstartResume));
}

std::vector<uint32_t> observe_addresses(std::string_view text) {
    std::vector<uint32_t> links;
    for (auto item : env::split_list(text)) {
        // Order matters: "0x+10" becomes "+10" and then "10". "+0x10" keeps its "0x" after the '+'
        // is removed and is dropped below.
        if (item.starts_with("0x")) item.remove_prefix(2);
        if (item.starts_with('+')) item.remove_prefix(1);
        // parse_hex would take a second "0x": only digits are left to read here.
        if (item.starts_with("0x")) continue;
        if (auto link = env::parse_hex(item, 32)) links.push_back(static_cast<uint32_t>(*link));
    }
    return links;
}

void install_observers(Machine& machine, std::string_view text) {
    for (uint32_t link : observe_addresses(text)) {
        if (auto r = hooks::add_hook(machine, "observer", link, &observe_hook, hooks::kObserveFirst); !r) {
            log::warn("{}", r.error());
        }
    }
}

std::string observe_text(const Machine& machine, uint32_t site_link, uint64_t hit, const hooks::HookRegs& regs) {
    const uint32_t esp = regs.site_esp();
    const auto& map = machine.image.link_map;
    mem::ReadableRanges readable;
    std::string stack;
    // At most 40 words; the first unreadable word ends the stack early.
    for (uint32_t i = 0; i < 40; ++i) {
        auto word = readable.read_u32(esp + 4 * i);
        if (!word) break;
        if (!stack.empty()) stack.push_back(' ');
        const mem::LinkMapEntry* object = nullptr;
        for (const auto& row : map) {
            // Unsigned wrap-around turns host_base <= word < host_base + size into a single
            // comparison.
            if (*word - row.host_base < row.size) {
                object = &row;
                break;
            }
        }
        if (object != nullptr && object->executable) {
            // Rebases a host code address to its link address, the way addresses are given to
            // QV_OBSERVE.
            stack += fmt::format("<{:x}>", *word - object->host_base + object->link_base);
        } else {
            stack += fmt::format("{:x}", *word);
        }
    }
    return fmt::format("observe {:#x} #{}: eax={:x} ebx={:x} ecx={:x} edx={:x} esi={:x} edi={:x} ebp={:x} esp={:x} stack {}",
                       site_link, hit, regs.eax, regs.ebx, regs.ecx, regs.edx, regs.esi, regs.edi, regs.ebp, esp,
                       stack);
}

void observe_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    for (const auto& record : machine.hooks) {
        // Only the record installed by this observer at this site supplies the hit count and the
        // site.
        if (record.context != context || record.handler != &observe_hook) continue;
        // record.hits numbers this call from 1, so with an observe count of 4 calls #1 to #4 are
        // logged.
        if (record.hits <= env::observe_n() && log::enabled(log::Info)) {
            // A site outside the link map shows as link 0.
            const uint32_t link = mem::host_to_link(machine.image.link_map, record.site).value_or(0);
            // Formatting may allocate and throw; the hook is noexcept, so any exception is
            // swallowed here.
            try {
                log::write(log::Info, observe_text(machine, link, record.hits, regs));
            } catch (...) {
                // No room for the line: the game goes on without it.
            }
        }
        return;
    }
}

std::expected<void, std::string> install_segment_sites(Machine& machine,
                                                        std::vector<std::pair<uint32_t, uint32_t>> protect) {
    const auto& tables = machine.build.segment_sites;
    for (const auto& row : tables.overrides) {
        // The overrides table must apply completely; any mismatch ends the installation.
        if (auto r = mem::add_segment_site(machine, row.link, row.bytes, row.length); !r) return r;
    }
    uint32_t skipped = 0;
    for (const auto* table : {&tables.overrides_high, &tables.registers}) {
        for (const auto& row : *table) {
            if (auto r = mem::add_segment_site(machine, row.link, row.bytes, row.length); !r) {
                log::debug("{} (skipped)", r.error());
                ++skipped;
            }
        }
    }
    // Counts every segment site the machine holds after the three tables.
    log::info("segment emulation: {} sites patched, {} skipped", machine.segment_sites.size(), skipped);

    // (An image without those addresses has nothing there to protect.)
    if (protect.empty()) {
        // Each detail patch site is protected only when its link address maps into this image.
        for (uint32_t link : {link::kDetailPatchA, link::kDetailPatchB}) {
            if (auto host = mem::try_link_to_host(machine.image.link_map, link))
                protect.emplace_back(*host, link::kDetailPatchLength);
        }
    }
    segjit::init(machine, protect);
    return {};
}

std::expected<void, std::string> install_host_hazard_sites(Machine& machine) {
    // The code objects as the game has them: segment sites with their first byte back.
    std::vector<std::vector<uint8_t>> copies;
    std::vector<x86::CodeRange> ranges;
    for (const auto& row : machine.image.link_map) {
        if (!row.executable || row.size == 0) continue;
        // A private copy of each executable object, so the scan sees the game's code rather than
        // the patched bytes.
        std::vector<uint8_t> bytes(row.size);
        if (!mem::read_bytes(row.host_base, bytes)) continue;
        for (const auto& [site, saved] : machine.segment_sites) {
            // saved[0] is the site's original first byte, put back over the byte the patch
            // replaced.
            if (site - row.host_base < row.size) bytes[site - row.host_base] = saved[0];
        }
        copies.push_back(std::move(bytes));  // the bytes stay where they are
        ranges.push_back(x86::CodeRange{row.host_base, copies.back()});
    }

    std::vector<uint32_t> starts = {machine.image.entry};
    if (auto resume = mem::try_link_to_host(machine.image.link_map, link::kCstartResume)) starts.push_back(*resume);
    for (const auto& [site, saved] : machine.segment_sites) starts.push_back(site);
    // The entry point stays first; the other start addresses are sorted by address.
    std::sort(starts.begin() + 1, starts.end());
    const x86::HazardScan scan = x86::find_host_hazards(ranges, starts);

    uint32_t segment = 0, interrupts = 0, from_pointers = 0;
    for (const auto& site : scan.sites) {
        // Sites from the tables are already patched.
        if (machine.segment_sites.contains(site.address)) continue;
        bool protected_bytes = false;
        // A single protected byte anywhere in the instruction is enough to leave the whole site
        // unpatched.
        for (uint32_t i = 0; i < site.length; ++i)
            protected_bytes = protected_bytes || machine.segjit.protected_bytes.contains(site.address + i);
        if (protected_bytes) {
            log::debug("host hazard at {} left: the game writes its bytes", machine.describe_address(site.address));
            continue;
        }
        auto link = mem::host_to_link(machine.image.link_map, site.address);
        std::vector<uint8_t> bytes(site.length);
        // A failure here returns immediately, and the sites added earlier in this loop stay
        // patched.
        if (!link || !mem::read_bytes(site.address, bytes))
            return std::unexpected(fmt::format("host hazard at {:#010x} is outside the image", site.address));
        if (auto added = mem::add_segment_site(machine, *link, bytes, site.length); !added) return added;
        (site.hazard == x86::HostHazard::SystemInterrupt ? interrupts : segment) += 1;
        if (site.from_code_pointer) ++from_pointers;
        log::debug("host hazard ({}) at {}", x86::host_hazard_name(site.hazard), machine.describe_address(site.address));
    }
    log::info("host hazards: {} sites patched ({} FS/GS, {} system interrupts; {} reached only from code pointers), "
              "{} instructions decoded",
              segment + interrupts, segment, interrupts, from_pointers, scan.instructions);
    return {};
}

}  // namespace qv::runtime
