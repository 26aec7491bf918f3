/*
 * Holds six progress values at fixed targets while the option is on. apply raises each value that
 * differs, keeps the player's own value in UnlockState, and writes the kept values back when the
 * option is turned off. The save hook copies the record into the shadow with the own values laid
 * over it. The championship hook raises the own values from the game's reward table, and the load
 * hook forgets them. check, redirect_save and restore_save handle the save routine's operand.
 */
#include "unlock.hpp"

#include "debugfmt.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace qv::unlock {

namespace {
std::atomic<bool> g_enabled{false};
}

std::optional<std::string> check(const linkmem::LinkMemory& image) {
    const auto record = image.host(kRecord);
    // A missing host mapping or an unreadable operand also yields the warning, since an empty
    // optional never equals the address.
    if (!record || image.u32(kSaveOperand) != *record) return "unlock: save routine not as expected; option unavailable";
    return std::nullopt;
}

void redirect_save(linkmem::LinkMemory& image, uint32_t shadow_host) { image.put_u32(kSaveOperand, shadow_host); }

void restore_save(linkmem::LinkMemory& image) {
    if (auto record = image.host(kRecord)) image.put_u32(kSaveOperand, *record);
}

Lines apply(linkmem::LinkMemory& image, UnlockState& state, bool on) {
    Lines lines;
    // Before installation nothing is read or written.
    if (!state.installed) return lines;
    if (on) {
        // applied is set even when no value changes, so a later off still runs the restore loop.
        state.applied = true;
        for (size_t i = 0; i < kHeld.size(); ++i) {
            const auto value = image.u32(kHeld[i].link);
            // Values already at their target, or unreadable, are neither remembered nor logged.
            // Their own entry stays empty and turning off leaves them untouched.
            if (!value || *value == kHeld[i].held) continue;
            state.own[i] = *value;
            lines.push_back(fmt::format("unlock: [{:#x}] = {} (the game's value) -> {}", kHeld[i].link, *value,
                                        kHeld[i].held));
            image.put_u32(kHeld[i].link, kHeld[i].held);
        }
    } else if (state.applied) {
        for (size_t i = 0; i < kHeld.size(); ++i)
            if (state.own[i]) image.put_u32(kHeld[i].link, *state.own[i]);
        state.applied = false;
    }
    return lines;
}

std::string on_progress_save(std::span<const uint8_t> record, std::span<uint8_t> shadow, const UnlockState& state) {
    // n is capped by both spans and the record size, so a short buffer copies a prefix, and any
    // overlay not fitting inside n is skipped.
    const size_t n = std::min({record.size(), shadow.size(), size_t{kRecordBytes}});
    std::memcpy(shadow.data(), record.data(), n);
    if (state.applied) {
        for (size_t i = 0; i < kHeld.size(); ++i)
            if (state.own[i] && kHeld[i].offset + 4 <= n) std::memcpy(&shadow[kHeld[i].offset], &*state.own[i], 4);
    }
    return fmt::format("progress saved with the player's own values {}", debugfmt::form(state.own));
}

void on_championship_won(const linkmem::LinkMemory& image, UnlockState& state, uint32_t offset) {
    // The championship index comes from the byte offset with stride 392: offset 784 gives 2. Any
    // offset from 1176 up, such as 9999, gives 3.
    const uint32_t k = std::min<uint32_t>(offset / kChampionshipStride, 3);
    // An unreadable selector counts as 0; values above 3 use reward record 3.
    const uint32_t j = std::min<uint32_t>(image.u32(kSelector).value_or(0), 3);
    state.own[2 + k] = 1;
    const uint32_t reward = kRewardTable + kRewardBytes * j;
    // Reward fields +0 and +8 feed own[0] and own[1], which only grow: an earned 2 against a
    // remembered 1 gives 2, and an earned 1 against 2 keeps 2.
    for (auto [index, field] : {std::pair<size_t, uint32_t>{0, 0}, {1, 8}}) {
        if (auto earned = image.u32(reward + field))
            state.own[index] = std::max(*earned, state.own[index].value_or(0));
    }
    // Once own[2..5] all equal 1, own[0] becomes 4 whatever the rewards gave. An empty entry
    // counts as not won.
    if (std::all_of(state.own.begin() + 2, state.own.end(), [](const auto& v) { return v == 1u; })) state.own[0] = 4;
}

Lines on_progress_loaded(linkmem::LinkMemory& image, UnlockState& state, bool on) {
    // Forgetting first makes apply capture the newly loaded record's values, not the previous
    // record's.
    state.own.fill(std::nullopt);
    return apply(image, state, on);
}

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace qv::unlock
