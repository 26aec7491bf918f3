// The switches between host code and game code: entering the game at its start, leaving it at
// its end, the hook entry, and calls of game routines from host code. The routines themselves
// are a few instructions of assembly (guest.cpp).
#pragma once

#include <cstdint>

namespace qv::guest {

// The nine registers the game starts with, and beside them the host stack pointer saved by
// enter and what host work on a stack of its own needs.
//
// Host work runs on the host stack (the thread's own), not on the game's: a hook reached while
// the game runs on its stack [game_low, game_high) moves to the host stack below `host_cursor`
// for its handler, and a game routine that host code on the host stack [host_low, host_high)
// calls (guest::call_regs) runs on the game's stack below `game_cursor`, the frame of the hook
// that the host code serves. The cursors follow these switches as they nest. On Windows each
// switch also switches the stack words of the thread-information block (StackBase, StackLimit,
// DeallocationStack), which the system checks host code and exception dispatch against: the host
// stack's as enter found them, the game's as given. With game_high 0 nothing switches (hooks and
// game routines run on the stack in use).
struct GuestRegisterBlock {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
    uint32_t esi = 0;
    uint32_t edi = 0;
    uint32_t ebp = 0;
    uint32_t esp = 0;
    uint32_t eip = 0;
    uint32_t host_esp = 0;
    uint32_t game_low = 0;
    uint32_t game_high = 0;
    uint32_t host_low = 0;
    uint32_t host_high = 0;
    uint32_t host_cursor = 0;
    uint32_t game_cursor = 0;
    uint32_t host_teb[3] = {};  // Windows: StackBase, StackLimit, DeallocationStack
    uint32_t game_teb[3] = {};
};

// Host addresses of the fixed routines.
// guest::leave: a game thread that continues here (with the exit status in EAX) returns from
// the enter that started it. The DOS exit service sets EIP to this address.
uint32_t leave_address();
// The hook entry every hook stub jumps to.
uint32_t hook_entry_address();

// Enters the game with the block's registers on the calling thread; returns EAX as the game
// left through leave. Not reentrant on one thread (one block per thread).
uint32_t enter(const GuestRegisterBlock& regs);

// Calls a game routine with the game's register convention; returns EAX. From the host stack of
// a hook's handler it runs on the game's stack below the hook's frame; otherwise on the stack in
// use.
uint32_t call_regs(uint32_t routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx);
// Calls a routine on another stack with the given x87 control word (restoring the host's
// afterwards); with interrupt_frame EFLAGS and CS are pushed so the routine may end with IRETD.
uint32_t call_on_stack(uint32_t routine, uint32_t stack_top, bool interrupt_frame,
                       uint16_t control_word);

// The x87 control word of the calling thread.
uint16_t read_control_word();
void write_control_word(uint16_t word);

}  // namespace qv::guest
