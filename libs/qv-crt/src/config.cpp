/*
 * Looks up a hold key's scan code, giving 0 past the table's end.
 */
#include "config.hpp"

namespace qv::config {

std::uint8_t hold_scancode(std::uint32_t index) {
    return index < kHoldKeys.size() ? kHoldKeys[index].scancode : 0;
}

}  // namespace qv::config
