// How the scene code sees the game's memory: a small interface over guest addresses (the game's
// pointers as it stores them) and the game's link addresses, and the guarded reads every reader
// of game data goes through. The running game gives it through a thin adapter over the
// runtime's guest memory; tests and benchmarks through a sparse map of regions with holes.
//
// Every address-plus-length is computed in 64 bits: a range never wraps round the end of the
// 32-bit address space into its start.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::guestview {

// A committed, accessible memory region: [start, end).
struct Region {
    uint32_t start = 0;
    uint64_t end = 0;
};

class GuestView {
public:
    virtual ~GuestView() = default;
    // The committed, accessible region that holds the address; none for free, reserved,
    // no-access or guard memory.
    virtual std::optional<Region> region(uint32_t address) const = 0;
    // Copies out.size() bytes at the address when all of them lie in readable memory; false,
    // and nothing copied, otherwise.
    virtual bool read(uint32_t address, std::span<std::byte> out) const = 0;
    // The guest address of a link address inside the game's loaded image; none outside it.
    virtual std::optional<uint32_t> link_to_host(uint32_t link) const = 0;
    // The link address of a guest address inside the image; none outside it.
    virtual std::optional<uint32_t> host_to_link(uint32_t host) const = 0;
};

// Limits on what one reader's work may read, so that a garbage world can't make it copy,
// allocate or loop without bound. Passing a limit stops the work with `error`.
struct ReadBudget {
    uint64_t objects = 1u << 20;         // world objects read
    uint64_t vertices = 1u << 23;        // vertex records read
    uint64_t order_entries = 1u << 24;   // polygon-order entries read
    uint64_t polygons = 1u << 22;        // polygon records read
};

// The guarded reads of one reader (one scene extraction, one check): a cache of readable
// regions, filled as ranges are tested, and the budget of what may still be read.
class ReadableRanges {
public:
    explicit ReadableRanges(const GuestView& view, ReadBudget budget = {}) : view_(&view), budget_(budget) {}

    const GuestView& view() const { return *view_; }

    // False below 0x10000 and for a range that wraps; true for length 0 or inside the cache;
    // otherwise the view is asked region by region from the address on (each region found is
    // kept), true when the regions reach the range's end.
    bool covers(uint32_t address, uint64_t length);
    // True when the range lies inside the single readable region holding its start.
    bool in_one_region(uint32_t address, uint64_t length) const;

    bool read(uint32_t address, std::span<std::byte> out);
    std::optional<uint8_t> read_u8(uint32_t address) { return read_value<uint8_t>(address); }
    std::optional<uint16_t> read_u16(uint32_t address) { return read_value<uint16_t>(address); }
    std::optional<int16_t> read_i16(uint32_t address) { return read_value<int16_t>(address); }
    std::optional<uint32_t> read_u32(uint32_t address) { return read_value<uint32_t>(address); }
    std::optional<int32_t> read_i32(uint32_t address) { return read_value<int32_t>(address); }
    std::optional<float> read_f32(uint32_t address) { return read_value<float>(address); }
    template <typename T>
    std::optional<T> read_value(uint32_t address) {
        std::byte b[sizeof(T)];
        if (!read(address, b)) return std::nullopt;
        T v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }

    // Budget: take n of a kind; false (and the error set, once) when the limit is passed.
    bool take_objects(uint64_t n) { return take(used_.objects, budget_.objects, n, "objects"); }
    bool take_vertices(uint64_t n) { return take(used_.vertices, budget_.vertices, n, "vertex records"); }
    bool take_order_entries(uint64_t n) {
        return take(used_.order_entries, budget_.order_entries, n, "polygon-order entries");
    }
    bool take_polygons(uint64_t n) { return take(used_.polygons, budget_.polygons, n, "polygon records"); }
    // The text of the first passed limit, or empty.
    const std::string& error() const { return error_; }
    bool exhausted() const { return !error_.empty(); }
    size_t cached() const { return ranges_.size(); }

private:
    bool take(uint64_t& used, uint64_t limit, uint64_t n, std::string_view what);

    const GuestView* view_;
    ReadBudget budget_;
    ReadBudget used_{0, 0, 0, 0};
    std::string error_;
    std::vector<Region> ranges_;
    size_t last_ = 0;
};

// The value at a link address of the game's image (no readability test: the image is there);
// none when the view does not map the address.
std::optional<uint32_t> link_u32(const GuestView& view, uint32_t link);
bool read_link(const GuestView& view, uint32_t link, std::span<std::byte> out);

// Guest memory for tests and benchmarks: regions of bytes at chosen addresses, holes between
// them, and a link map of the image. Unmapped addresses read as unreadable.
class SparseMemory final : public GuestView {
public:
    // Adds a zeroed region [start, start + size); it must not overlap another.
    void add_region(uint32_t start, uint32_t size);
    // The image: link addresses [link, link + size) at host addresses from `host` (a region is
    // added for it).
    void map_image(uint32_t link, uint32_t host, uint32_t size);
    // Writes bytes at a guest address; they must lie in one region.
    void write(uint32_t address, std::span<const std::byte> bytes);
    template <typename T>
    void put(uint32_t address, T value) {
        write(address, std::as_bytes(std::span(&value, 1)));
    }
    void put_link_u32(uint32_t link, uint32_t value) { put(*link_to_host(link), value); }
    // A pointer into a region's bytes (for bulk fills); the range must lie in one region.
    std::byte* bytes(uint32_t address, uint32_t size);

    std::optional<Region> region(uint32_t address) const override;
    bool read(uint32_t address, std::span<std::byte> out) const override;
    std::optional<uint32_t> link_to_host(uint32_t link) const override;
    std::optional<uint32_t> host_to_link(uint32_t host) const override;

private:
    struct Block {
        uint32_t start = 0;
        std::vector<std::byte> data;
    };
    const Block* find(uint32_t address) const;
    std::map<uint32_t, Block> blocks_;
    struct Link {
        uint32_t link, host, size;
    };
    std::vector<Link> links_;
};

}  // namespace qv::guestview
