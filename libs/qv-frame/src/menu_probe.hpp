// The menu probes (QV_MENU_PROBE): log lines describing what the game's menu code is doing at
// the sites the menu hooks patch: who called them, the menu's draw list with its instances and
// models, and the menu camera. They change nothing; unreadable game memory is written as such.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "guestview.hpp"
#include "sink.hpp"

namespace qv::menus {

inline constexpr uint32_t kLinkMenuCamera = 0x81E0C;
inline constexpr uint32_t kLinkMenuCy = 0x81E3C;
inline constexpr uint32_t kLinkMenuW = 0x81E50;
inline constexpr uint32_t kLinkMenuH = 0x81E24;
inline constexpr uint32_t kLinkFar = 0xCF474;
inline constexpr uint32_t kLinkSkyOn = 0x123740;
inline constexpr std::array<const char*, 4> kProbeSites{"78d10", "78d84", "82338", "349b8"};

// The game's registers a probe reads.
struct ProbeRegisters {
    uint32_t eax = 0;
    uint32_t esp = 0;
};

// What the probes last logged, behind their own lock (taken alone, never with another).
class ProbeMemory {
public:
    // True when the site's caller differs from the one last logged (and is now remembered).
    bool new_caller(uint32_t site, uint32_t return_address);
    // True when the list is new or 50 game frames have passed since it was logged.
    bool new_list(uint32_t signature, uint64_t frame);

private:
    std::mutex mutex_;
    std::array<uint32_t, 4> callers_{};
    bool logged_list_ = false;
    uint32_t signature_ = 0;
    uint64_t frame_ = 0;
};

// The C string at a guest address: at most 12 characters, bytes outside 32..126 as "?"; "?"
// when the 12 bytes are not readable.
std::string read_guest_name(const guestview::GuestView& view, uint32_t address);
// The link address of the word on top of the game's stack (0 outside the image).
uint32_t return_address(const guestview::GuestView& view, uint32_t esp);
// Up to 6 of the first 40 stack words that lie in the game's image, as link addresses.
std::string call_chain(const guestview::GuestView& view, uint32_t esp);
// The draw list's signature: EAX xor the return address, then rotate left by 5 and xor each word.
uint32_t list_signature(uint32_t eax, uint32_t ret, std::span<const uint32_t> words);

void probe_calls(ProbeMemory& memory, const guestview::GuestView& view, const ProbeRegisters& regs, uint32_t site,
                 uint64_t frame, sink::Sink& log);
// widescreen: the view extension the game's set_view last recorded.
void probe_frame(ProbeMemory& memory, const guestview::GuestView& view, const ProbeRegisters& regs, uint64_t frame,
                 int32_t widescreen, sink::Sink& log);

}  // namespace qv::menus
