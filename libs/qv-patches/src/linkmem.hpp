// The game's image as the patches see it: bytes at link addresses, and the host address each
// link address has in this process. The running game's image and the tests' synthetic image
// both stand behind this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::linkmem {

class LinkMemory {
public:
    virtual ~LinkMemory() = default;
    // The host address of a link address of the image; nothing outside it.
    virtual std::optional<uint32_t> host(uint32_t link) const = 0;
    // False (and nothing read or written) when any byte lies outside the image.
    virtual bool read(uint32_t link, std::span<uint8_t> out) const = 0;
    virtual bool write(uint32_t link, std::span<const uint8_t> bytes) = 0;

    std::optional<uint8_t> u8(uint32_t link) const;
    std::optional<uint16_t> u16(uint32_t link) const;
    std::optional<uint32_t> u32(uint32_t link) const;
    bool put_u8(uint32_t link, uint8_t value);
    bool put_u16(uint32_t link, uint16_t value);
    bool put_u32(uint32_t link, uint32_t value);
    std::optional<std::vector<uint8_t>> bytes(uint32_t link, uint32_t length) const;
};

// An image held in a buffer: one object from a link base, placed at a host base.
class BufferImage final : public LinkMemory {
public:
    BufferImage(uint32_t link_base, uint32_t size, uint32_t host_base)
        : link_base_(link_base), host_base_(host_base), bytes_(size, 0) {}

    std::optional<uint32_t> host(uint32_t link) const override;
    bool read(uint32_t link, std::span<uint8_t> out) const override;
    bool write(uint32_t link, std::span<const uint8_t> bytes) override;

    const std::vector<uint8_t>& contents() const { return bytes_; }
    uint32_t link_base() const { return link_base_; }
    uint32_t host_base() const { return host_base_; }

private:
    bool inside(uint32_t link, size_t length) const;
    uint32_t link_base_;
    uint32_t host_base_;
    std::vector<uint8_t> bytes_;
};

}  // namespace qv::linkmem
