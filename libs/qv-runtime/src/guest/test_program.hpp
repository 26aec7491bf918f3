// Test support: small LE programs made from hand-assembled bytes, loaded into a Machine that
// is published for the hooks and the trap handler. Used by the runtime's tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "le.hpp"
#include "lewriter.hpp"
#include "testing.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"

namespace qv::runtime::testing {

// The text the runtime's log receives at `level` while `body` runs.
template <typename F>
std::string logged(F body, uint8_t level = log::Info) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", level);
    body();
    log::flush();
    log::close();
    const auto bytes = qv::testing::read_file(dir / "runtime.log");
    return {bytes.begin(), bytes.end()};
}

// Link bases of the test program: code object 1 and data object 2.
inline constexpr uint32_t kCodeLink = 0x10000;
inline constexpr uint32_t kDataLink = 0x20000;

struct Program {
    std::vector<uint8_t> code = std::vector<uint8_t>(0x1000, 0xCC);
    std::vector<uint8_t> data = std::vector<uint8_t>(0x1000, 0);
    std::vector<lewriter::Fixup> fixups;
    uint32_t data_size = 0x2000;  // the data object's virtual size
    uint32_t data_link = kDataLink;  // (a larger code vector needs the data object higher)

    // Places bytes at a link address of the code object.
    void put(uint32_t link, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), code.begin() + (link - kCodeLink));
    }
    // A 32-bit fixup in the code object at `link` to `target` (a link address of either object).
    void fixup(uint32_t link, uint32_t target) {
        lewriter::Fixup f;
        f.kind = lewriter::FixupKind::Offset32;
        f.source_object = 1;
        f.source_offsets = {static_cast<int64_t>(link - kCodeLink)};
        f.target_object = target >= kDataLink ? 2 : 1;
        f.target_offset = target - (target >= kDataLink ? kDataLink : kCodeLink);
        fixups.push_back(f);
    }

    std::vector<uint8_t> file() const {
        lewriter::Module m;
        m.objects.push_back({kCodeLink, lewriter::kCodeFlags, static_cast<uint32_t>(code.size()), code});
        m.objects.push_back({data_link, lewriter::kDataFlags, data_size, data});
        m.fixups = fixups;
        m.entry_object = 1;
        m.entry_offset = 0;
        m.stack_object = 2;
        m.stack_offset = data_size;
        m.auto_data_object = 2;
        auto written = lewriter::write(m);
        EXPECT_TRUE(written.has_value());
        return written ? written->bytes : std::vector<uint8_t>{};
    }

    le::LeModule module() const {
        auto parsed = le::parse(file());
        EXPECT_TRUE(parsed.has_value());
        return parsed ? *parsed : le::LeModule{};
    }
};

// A Machine holding the loaded program and a runtime arena, published while it lives.
class LoadedMachine {
public:
    explicit LoadedMachine(const Program& program, uint32_t preferred = mem::kPreferredImageBase) {
        machine = std::make_unique<Machine>();
        auto layout = mem::load_image(program.module(), preferred);
        EXPECT_TRUE(layout.has_value()) << layout.error();
        if (!layout) return;
        machine->image = *layout;
        machine->owned_blocks.push_back(layout->base);
        auto arena = mem::alloc_block(std::nullopt, kArenaSize, platform::Protection::execute_read_write);
        EXPECT_TRUE(arena.has_value());
        machine->arena.base = *arena;
        machine->arena.size = kArenaSize;
        machine->owned_blocks.push_back(*arena);
        publish_machine(machine.get());
    }
    ~LoadedMachine() {
        publish_machine(nullptr);
        machine.reset();
    }
    uint32_t host(uint32_t link) const { return mem::link_to_host(machine->image.link_map, link); }
    std::vector<uint8_t> bytes(uint32_t link, size_t n) const {
        std::vector<uint8_t> out(n);
        std::memcpy(out.data(), mem::guest_ptr<const void>(host(link)), n);
        return out;
    }

    std::unique_ptr<Machine> machine;
};

}  // namespace qv::runtime::testing
