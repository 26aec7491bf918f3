/*
 * Gives LinkMemory typed 8-, 16- and 32-bit reads and writes and a byte-range copy, all built on
 * its read and write. Each result reports failure as nullopt or false. BufferImage supplies read
 * and write over a byte vector placed at link_base_. Every access must lie wholly inside the
 * vector, and host() moves an address inside it to the same offset from host_base_.
 */
#include "linkmem.hpp"

#include <cstring>

namespace qv::linkmem {

namespace {
// Copies the bytes into a buffer and then into T, so no alignment of the address is needed. The
// bytes are taken in the host's own byte order.
template <typename T>
std::optional<T> load(const LinkMemory& m, uint32_t link) {
    uint8_t b[sizeof(T)];
    if (!m.read(link, b)) return std::nullopt;
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}
template <typename T>
bool save(LinkMemory& m, uint32_t link, T value) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &value, sizeof value);
    return m.write(link, b);
}
}  // namespace

std::optional<uint8_t> LinkMemory::u8(uint32_t link) const { return load<uint8_t>(*this, link); }
std::optional<uint16_t> LinkMemory::u16(uint32_t link) const { return load<uint16_t>(*this, link); }
std::optional<uint32_t> LinkMemory::u32(uint32_t link) const { return load<uint32_t>(*this, link); }
bool LinkMemory::put_u8(uint32_t link, uint8_t value) { return save(*this, link, value); }
bool LinkMemory::put_u16(uint32_t link, uint16_t value) { return save(*this, link, value); }
bool LinkMemory::put_u32(uint32_t link, uint32_t value) { return save(*this, link, value); }

std::optional<std::vector<uint8_t>> LinkMemory::bytes(uint32_t link, uint32_t length) const {
    std::vector<uint8_t> out(length);
    if (!read(link, out)) return std::nullopt;
    return out;
}

// link is compared with the base first, so the subtraction cannot wrap. The length is compared
// with the room left rather than added to the offset, which cannot overflow. With 0x100 bytes, an
// access at base + 0x100 passes for length 0 and fails for length 1.
bool BufferImage::inside(uint32_t link, size_t length) const {
    return link >= link_base_ && link - link_base_ <= bytes_.size() &&
           length <= bytes_.size() - (link - link_base_);
}

// At least one byte must be inside, so the end address has no host address.
std::optional<uint32_t> BufferImage::host(uint32_t link) const {
    if (!inside(link, 1)) return std::nullopt;
    return host_base_ + (link - link_base_);
}

bool BufferImage::read(uint32_t link, std::span<uint8_t> out) const {
    if (!inside(link, out.size())) return false;
    // Calling memcpy with a null pointer is undefined even for zero bytes, and an empty span or
    // vector may have one.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + (link - link_base_), out.size());
    return true;
}

bool BufferImage::write(uint32_t link, std::span<const uint8_t> bytes) {
    if (!inside(link, bytes.size())) return false;
    if (!bytes.empty()) std::memcpy(bytes_.data() + (link - link_base_), bytes.data(), bytes.size());
    return true;
}

}  // namespace qv::linkmem
