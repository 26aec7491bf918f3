// Test support for the sound handlers: a test program whose code object reaches the game's
// HMI SOS digital-audio and joystick routines (each one the build row's prologue, then
// "mov eax, 0xEEEE; ret") and whose data object holds the game's car and rumble variables.
#pragma once

#include <cstring>

#include "guest/builds.hpp"
#include "guest/guest.hpp"
#include "sound/joystick.hpp"
#include "sound/sos_digi.hpp"
#include "guest/test_program.hpp"

namespace qv::runtime::testing {

inline constexpr uint32_t kSoundCodeEnd = 0xDB000;
inline constexpr uint32_t kSoundDataLink = 0x110000;
inline constexpr uint32_t kSoundDataSize = 0x40000;

inline void put_routine(Program& p, uint32_t link, const std::vector<uint8_t>& prologue) {
    std::copy(prologue.begin(), prologue.end(), p.code.begin() + (link - kCodeLink));
    const uint8_t tail[] = {0xB8, 0xEE, 0xEE, 0x00, 0x00, 0xC3};
    std::copy(std::begin(tail), std::end(tail), p.code.begin() + (link - kCodeLink) + prologue.size());
}

inline Program sound_program() {
    Program p;
    p.code.assign(kSoundCodeEnd - kCodeLink, 0xCC);
    p.data.assign(kSoundDataSize, 0);
    p.data_size = kSoundDataSize;
    p.data_link = kSoundDataLink;
    const auto sos = sos_digi_prologues();
    for (size_t i = 0; i < sos_digi::kSites.size(); ++i) put_routine(p, sos_digi::kSites[i].link, sos[i]);
    const auto joy = joystick_prologues();
    const uint32_t joy_links[] = {joystick::kAxisPresentLink, joystick::kButtonsLink, joystick::kAxisLink};
    for (size_t i = 0; i < 3; ++i) put_routine(p, joy_links[i], joy[i]);
    return p;
}

inline uint32_t call_site(const LoadedMachine& m, uint32_t link, uint32_t eax = 0, uint32_t edx = 0, uint32_t ebx = 0) {
    return guest::call_regs(m.host(link), eax, edx, ebx, 0);
}

inline uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace qv::runtime::testing
