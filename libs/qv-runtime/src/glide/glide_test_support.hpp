// Test support for the Glide modules: a Glide state over a recording backend and a heap frame
// buffer, a Machine holding it, and calls of the dispatcher with a game stack in host memory.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "glide/glide.hpp"
#include "backend/recording_backend.hpp"
#include "guest/machine.hpp"

namespace qv::glide::testing {

inline GameVertex game_vertex(float x, float y, float oow = 0.5f) {
    GameVertex v{};
    v.x = x;
    v.y = y;
    v.oow = oow;
    v.ooz = 100.0f;
    v.r = 1;
    v.g = 2;
    v.b = 3;
    v.a = 255;
    v.tmu[0] = {x / 2, y / 2, 0.25f};
    return v;
}

// A Machine without an image whose Glide state has the given import names.
struct GlideMachine {
    std::shared_ptr<BackendRecord> record = std::make_shared<BackendRecord>();
    std::unique_ptr<runtime::Machine> machine = std::make_unique<runtime::Machine>();
    std::vector<uint32_t> stack = std::vector<uint32_t>(64, 0);

    explicit GlideMachine(std::vector<std::string> names) {
        machine->glide = new_state(std::move(names), std::make_shared<RecordingBackend>(record), lfb::make_heap_lfb());
    }
    GlideState& state() { return *machine->glide; }

    // Calls import `index` with the arguments on a fresh stack; returns the hook's action.
    hooks::HookAction call(uint32_t index, std::vector<uint32_t> args, hooks::HookRegs* out = nullptr) {
        stack.assign(64, 0);
        stack[0] = 0;  // the return address: outside any image
        for (size_t k = 0; k < args.size(); ++k) stack[1 + k] = args[k];
        hooks::HookRegs regs{};
        regs.eax = 0xDEADBEEF;
        regs.esp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack.data())) - 8;
        hooks::HookAction action;
        dispatch(action, *machine, regs, index);
        if (out) *out = regs;
        return action;
    }
    uint32_t eax(uint32_t index, std::vector<uint32_t> args) {
        hooks::HookRegs regs{};
        call(index, std::move(args), &regs);
        return regs.eax;
    }
    std::vector<BackendEvent> events() {
        std::lock_guard lock(record->mutex);
        return record->events;
    }
    void clear_events() {
        std::lock_guard lock(record->mutex);
        record->events.clear();
    }
};

inline uint32_t ptr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace qv::glide::testing
