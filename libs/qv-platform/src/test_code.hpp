// For the tests: small routines of machine code placed in an executable block and called.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "memory.hpp"

namespace qv::platform::test_code {

// Little-endian bytes of a 32-bit value, for building instructions with addresses in them.
inline std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A read-write-execute block holding routines; released with the object.
class CodeBlock {
public:
    explicit CodeBlock(uint32_t size = 0x10000) {
        auto base = allocate({.size = size, .protection = Protection::execute_read_write});
        EXPECT_TRUE(base.has_value()) << base.error();
        base_ = base.value_or(0);
        size_ = size;
        cursor_ = base_;
    }
    ~CodeBlock() {
        if (base_) (void)release(base_);
    }
    CodeBlock(const CodeBlock&) = delete;
    CodeBlock& operator=(const CodeBlock&) = delete;

    // Places raw bytes at the next 16-byte boundary; returns their address.
    uint32_t put_raw(const std::vector<uint8_t>& bytes) {
        cursor_ = (cursor_ + 15) & ~15u;
        const uint32_t at = cursor_;
        EXPECT_LE(uint64_t{at} + bytes.size(), uint64_t{base_} + size_);
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), bytes.data(), bytes.size());
        cursor_ += static_cast<uint32_t>(bytes.size());
        return at;
    }

    // A callable routine: PUSH EBX, ESI, EDI, EBP; the body; POP them; RET. The body starts at
    // the returned address + `body_offset`.
    static constexpr uint32_t body_offset = 4;
    uint32_t put_routine(const std::vector<uint8_t>& body) {
        std::vector<uint8_t> code = {0x53, 0x56, 0x57, 0x55};
        code.insert(code.end(), body.begin(), body.end());
        code.insert(code.end(), {0x5D, 0x5F, 0x5E, 0x5B, 0xC3});
        return put_raw(code);
    }

    // Calls a routine; returns its EAX.
    static uint32_t call(uint32_t routine) {
        return reinterpret_cast<uint32_t (*)()>(static_cast<uintptr_t>(routine))();
    }

    uint32_t base() const { return base_; }

private:
    uint32_t base_ = 0;
    uint32_t size_ = 0;
    uint32_t cursor_ = 0;
};

}  // namespace qv::platform::test_code
