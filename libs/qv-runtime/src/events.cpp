/*
 * Hands out the single shared event block and passes scan codes through its deque in arrival
 * order, with each push and take holding the block's mutex.
 */
#include "events.hpp"

namespace qv::events {

std::shared_ptr<EventQueues> queues() {
    // A function-local static, so the block is made once on the first call, even with several
    // threads calling at the same time.
    static const std::shared_ptr<EventQueues> block = std::make_shared<EventQueues>();
    return block;
}

void push_scancode(uint8_t code) {
    const auto q = queues();
    const std::lock_guard lock(q->mutex);
    q->scan_codes.push_back(code);
}

std::optional<uint8_t> take_scancode() {
    const auto q = queues();
    const std::lock_guard lock(q->mutex);
    if (q->scan_codes.empty()) return std::nullopt;
    const uint8_t code = q->scan_codes.front();
    q->scan_codes.pop_front();
    return code;
}

}  // namespace qv::events
