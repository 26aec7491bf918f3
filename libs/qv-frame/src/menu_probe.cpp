/*
 * Reads game memory through a GuestView to write menu probe lines and changes nothing in the game.
 * probe_calls logs who called a hooked site, and probe_frame logs the draw list, its instances
 * with their models and parts, the menu camera, and a summary of the scene table, texture
 * libraries and model table. Both first ask ProbeMemory whether the caller or list is new, before
 * they check whether Info logging is on. Each read checks that its whole range is readable, and
 * what cannot be read is printed as "?", "[?]" or "unreadable".
 */
#include "menu_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "menu_scene.hpp"
#include "textures.hpp"

namespace qv::menus {
namespace {

bool readable(const guestview::GuestView& v, uint32_t address, uint64_t size) {
    return textures::readable(v, address, size);
}

template <typename T>
std::optional<T> read_value(const guestview::GuestView& v, uint64_t address) {
    // The sum is taken in 64 bits, so a read that would run past the 4 GiB guest address space
    // fails instead of wrapping.
    if (address + sizeof(T) > 0x100000000ull) return std::nullopt;
    std::byte b[sizeof(T)];
    if (!v.read(static_cast<uint32_t>(address), b)) return std::nullopt;
    T w;
    // The bytes are copied into T as they lie in memory, in host byte order.
    std::memcpy(&w, b, sizeof w);
    return w;
}

uint32_t link_word(const guestview::GuestView& v, uint32_t link) {
    const auto host = v.link_to_host(link);
    // 0 comes back both for an unmapped link address and for an unreadable word, so a stored 0
    // looks the same as a failure.
    return host ? read_value<uint32_t>(v, *host).value_or(0) : 0;
}

// The words of a range that is wholly readable, else nothing.
std::optional<std::vector<int32_t>> read_words(const guestview::GuestView& v, uint32_t address, uint32_t count) {
    if (uint64_t{address} + 4ull * count > 0x100000000ull) return std::nullopt;
    std::vector<int32_t> w(count);
    // The whole range is read in one call, so a range that is only partly readable gives nothing.
    if (!v.read(address, std::as_writable_bytes(std::span(w)))) return std::nullopt;
    return w;
}

}  // namespace

bool ProbeMemory::new_caller(uint32_t site, uint32_t ret) {
    std::lock_guard lock(mutex_);
    // Only 4 sites are tracked. A return address of 0, which return_address gives for a word
    // outside the image, matches the starting entry and is not logged the first time.
    if (site >= callers_.size() || callers_[site] == ret) return false;
    callers_[site] = ret;
    return true;
}

bool ProbeMemory::new_list(uint32_t signature, uint64_t frame) {
    std::lock_guard lock(mutex_);
    // With the same signature, a list logged at frame 100 is held back through frame 149 and
    // logged again at 150; a different signature is always logged and restarts the count.
    if (logged_list_ && signature == signature_ && frame < frame_ + 50) return false;
    logged_list_ = true;
    signature_ = signature;
    frame_ = frame;
    return true;
}

std::string read_guest_name(const guestview::GuestView& v, uint32_t address) {
    std::array<std::byte, 12> b;
    // All 12 bytes must be readable, even when the string ends sooner.
    if (uint64_t{address} + 12 > 0x100000000ull || !v.read(address, b)) return "?";
    std::string out;
    for (const auto c : b) {
        const auto u = static_cast<uint8_t>(c);
        if (u == 0) break;
        out += u < 32 || u > 126 ? '?' : static_cast<char>(u);
    }
    return out;
}

uint32_t return_address(const guestview::GuestView& v, uint32_t esp) {
    const auto w = read_value<uint32_t>(v, esp);
    if (!w) return 0;
    return v.host_to_link(*w).value_or(0);
}

std::string call_chain(const guestview::GuestView& v, uint32_t esp) {
    std::string out;
    int taken = 0;
    // At most 40 stack words are scanned and at most 6 taken. Words outside the image are skipped,
    // and an unreadable word ends the scan.
    for (uint32_t i = 0; i < 40 && taken < 6; ++i) {
        const auto w = read_value<uint32_t>(v, uint64_t{esp} + 4ull * i);
        if (!w) break;
        const auto link = v.host_to_link(*w);
        if (!link) continue;
        if (taken++) out += ' ';
        out += fmt::format("{:x}", *link);
    }
    return out;
}

uint32_t list_signature(uint32_t eax, uint32_t ret, std::span<const uint32_t> words) {
    uint32_t s = eax ^ ret;
    // With no words the signature is just eax ^ ret; each word rotates the running value left by 5
    // bits before it is xored in.
    for (const uint32_t w : words) s = std::rotl(s, 5) ^ w;
    return s;
}

void probe_calls(ProbeMemory& memory, const guestview::GuestView& v, const ProbeRegisters& regs, uint32_t site,
                 uint64_t frame, sink::Sink& log) {
    const uint32_t ret = return_address(v, regs.esp);
    // The caller is remembered before the log level is checked, so a caller first seen while Info
    // is off is not logged later.
    if (!memory.new_caller(site, ret)) return;
    if (!log.enabled(sink::Info)) return;
    // site & 3 keeps the index inside the four site names.
    log.write(sink::Info, fmt::format("menu probe calls frame {}: {} from {:#x} eax {:#x} (chain {})", frame,
                                      kProbeSites[site & 3], ret, regs.eax, call_chain(v, regs.esp)));
}

void probe_frame(ProbeMemory& memory, const guestview::GuestView& v, const ProbeRegisters& regs, uint64_t frame,
                 int32_t widescreen, sink::Sink& log) {
    const uint32_t ret = return_address(v, regs.esp);
    std::vector<uint32_t> list;
    // The list ends at a zero word, at an unreadable word, or after 256 entries.
    for (uint32_t i = 0; i < 256; ++i) {
        const auto w = read_value<uint32_t>(v, uint64_t{regs.eax} + 4ull * i);
        if (!w || *w == 0) break;
        list.push_back(*w);
    }
    if (!memory.new_list(list_signature(regs.eax, ret, list), frame)) return;
    if (!log.enabled(sink::Info)) return;

    const uint32_t camera = link_word(v, kLinkMenuCamera);
    const auto cam = read_words(v, camera, 6);  // the whole record part read, or none of it
    const auto cw = [&cam](int i) { return cam ? fmt::format("{}", (*cam)[i]) : std::string("?"); };
    const uint32_t models = link_word(v, kLinkModelTable);
    log.write(sink::Info,
              fmt::format("menu probe frame {}: draw from {:#x} list {:#x} ({} entries); camera {:#x} angles ({}, {}, "
                          "{}) pos ({}, {}, {}); cy {} w {} h {} ext {} far {}; models {:#x}",
                          frame, ret, regs.eax, list.size(), camera, cw(0), cw(1), cw(2), cw(3), cw(4), cw(5),
                          static_cast<int32_t>(link_word(v, kLinkMenuCy)), static_cast<int32_t>(link_word(v, kLinkMenuW)),
                          static_cast<int32_t>(link_word(v, kLinkMenuH)), widescreen,
                          static_cast<int32_t>(link_word(v, kLinkFar)), models));

    for (const uint32_t inst : list) {
        // Entries with bit 0x40000000 set get no line, but they still count in the entry total
        // written above.
        if (inst & 0x40000000u) continue;
        // 0x60 / 4 = 24 words of the instance head.
        const auto head = read_words(v, inst, 0x60 / 4);
        if (!head) {
            log.write(sink::Info, fmt::format("menu probe   entry {:#x} unreadable", inst));
            continue;
        }
        const uint32_t number = static_cast<uint32_t>((*head)[0]);
        const uint32_t model = read_value<uint32_t>(v, uint64_t{models} + 4ull * number).value_or(0);
        // Only when 200 bytes of the model are readable are its 50 words read.
        const auto mwords = readable(v, model, 200) ? read_words(v, model, 50) : std::nullopt;
        // The part count sits at byte 0x14 and is capped at 13. The three level arrays start at
        // 0x18, 0x4C and 0x80, 13 words apart, so part 12's last level word at 0x80 + 48 = 0xB0
        // still lies in the 200 bytes read.
        const uint32_t count = mwords ? std::min<uint32_t>(static_cast<uint32_t>((*mwords)[0x14 / 4]), 13) : 0;
        std::string parts = "[";
        for (uint32_t k = 0; k < count; ++k) {
            if (k) parts += ", ";
            const std::array<uint32_t, 3> levels{static_cast<uint32_t>((*mwords)[(0x18 + 4 * k) / 4]),
                                                 static_cast<uint32_t>((*mwords)[(0x4C + 4 * k) / 4]),
                                                 static_cast<uint32_t>((*mwords)[(0x80 + 4 * k) / 4])};
            const auto first = std::find_if(levels.begin(), levels.end(), [](uint32_t e) { return e != 0; });
            // The first non-zero level is an offset from the model; the name lies 0x68 bytes past
            // it, and "-" marks a part without levels.
            parts += fmt::format("\"{}\"", first == levels.end() ? std::string("-")
                                                                 : read_guest_name(v, model + *first + 0x68));
        }
        parts += "]";
        // The per-part words reach past the instance's first 0x60 bytes: read them only when the
        // whole range is readable.
        std::string slots;
        if (count) {
            // Each part has 8 words starting at byte 72 of the instance, and only the first six
            // are printed.
            const auto b = read_words(v, inst + 72, 8 * count);
            for (uint32_t k = 0; k < count; ++k) {
                if (k) slots += ' ';
                if (!b) {
                    slots += "[?]";
                    continue;
                }
                const auto* s = b->data() + 8 * k;
                slots += fmt::format("[{} {} {} | {} {} {}]", s[0], s[1], s[2], s[3], s[4], s[5]);
            }
        }
        const auto& h = *head;
        log.write(sink::Info, fmt::format("menu probe   inst {:#x}: model {} ({:#x}, {} parts {}) flags {:#x} pos ({}, "
                                          "{}, {}) angles ({}, {}, {}) +20h {:#x} B {}",
                                          inst, number, model, count, parts, static_cast<uint32_t>(h[1]), h[2], h[3],
                                          h[4], h[5], h[6], h[7], static_cast<uint32_t>(h[8]), slots));
    }

    uint32_t entries = 0;
    if (const auto types = v.link_to_host(0x12F860)) {
        while (entries < 1024) {
            // The scene table has 28-byte records. Counting stops at the first record whose word
            // at byte 24 is -1 or unreadable, or after 1024 records.
            const auto end = read_value<int32_t>(v, uint64_t{*types} + 28ull * entries + 24);
            if (!end || *end == -1) break;
            ++entries;
        }
    }
    std::string libs = "[";
    for (const auto& lib : textures::read_libraries(v)) {
        if (libs.size() > 1) libs += ", ";
        libs += fmt::format("\"{}\"", lib.name);
    }
    libs += "]";
    const auto records = textures::read_records(v, 0, textures::kRecordCount).size();
    std::vector<std::string> names;
    // The model table ends at 0xFFFFFFFF. An unreadable word adds "<unreadable>" and ends the
    // walk, and a model without a readable non-zero name offset at 0x18 is written as "?" and its
    // address in hex.
    for (uint32_t i = 0; i < 4096; ++i) {
        const auto w = read_value<uint32_t>(v, uint64_t{models} + 4ull * i);
        if (!w) {
            names.push_back("<unreadable>");
            break;
        }
        if (*w == 0xFFFFFFFFu) break;
        const auto name_at = readable(v, *w, 200) ? read_value<uint32_t>(v, uint64_t{*w} + 0x18) : std::nullopt;
        names.push_back(name_at && *name_at ? read_guest_name(v, *w + *name_at + 0x68) : fmt::format("?{:x}", *w));
    }
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
    log.write(sink::Info,
              fmt::format("menu probe   scene table {} entries; libraries {}, {} texture records; rows {:#x}, sky on "
                          "{}; model table {:#x}: {} models: {}",
                          entries, libs, records, link_word(v, kLinkRowTable), link_word(v, kLinkSkyOn), models,
                          names.size(), joined));
}

}  // namespace qv::menus
