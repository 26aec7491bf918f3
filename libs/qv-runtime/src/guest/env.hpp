// The runtime's QV_ environment switches. Each variable is read once, on first use, into an
// EnvSwitch and keeps that value for the life of the process. The parse_* functions hold the
// reading rules; they take the raw value (nothing when the variable is unset) so that they can
// be checked without touching the environment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envtext.hpp"

namespace qv::env {

// A variable's value as read: nothing when unset or not valid Unicode text.
using Raw = std::optional<std::string_view>;

// Reads a variable from the process environment now (UTF-8; on Windows converted from the
// wide environment). Nothing when unset or not valid Unicode.
std::optional<std::string> read(const char* name);

// A value computed from the environment by its first reader; every later reader gets the same
// value. Threads that arrive together during the first read wait for it. The value is never
// destroyed, so it can be read while the process ends.
template <typename T>
class EnvSwitch {
public:
    using Compute = T (*)();
    constexpr explicit EnvSwitch(Compute compute) : compute_(compute), storage_{} {}
    EnvSwitch(const EnvSwitch&) = delete;
    EnvSwitch& operator=(const EnvSwitch&) = delete;

    const T& get() const {
        std::call_once(once_, [this] { ::new (static_cast<void*>(storage_)) T(compute_()); });
        return *std::launder(reinterpret_cast<const T*>(storage_));
    }

private:
    Compute compute_;
    mutable std::once_flag once_;
    alignas(T) mutable unsigned char storage_[sizeof(T)];
};

// ---------------------------------------------------------------------------------------------
// Reading rules.

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);

// Unsigned decimal with an optional leading "+"; nothing for a "-", any other character, an
// empty text or a value too large for `bits` (8, 16, 32 or 64).
std::optional<uint64_t> parse_decimal(std::string_view s, unsigned bits);
// Hexadecimal with an optional "0x"; nothing for an empty or other text or one above `bits`.
std::optional<uint64_t> parse_hex(std::string_view s, unsigned bits);
// A decimal fraction: optional sign, digits with at most one ".", at least one digit.
std::optional<double> parse_fraction(std::string_view s);
// The items of a list split at ",", each trimmed (an empty value gives one empty item).
std::vector<std::string_view> split_list(std::string_view s);

// The forms.
bool presence(Raw raw);                          // set, even empty
bool word_flag(Raw raw, std::string_view word);  // trimmed value is exactly the word
bool default_on(Raw raw);                        // off only for exactly "0"
bool not_zero(Raw raw);                          // set and not exactly "0"
std::optional<bool> on_off(Raw raw);             // "1"/"on" on, "0"/"off" off, else not given
// A number of the given width, trimmed unless `trimmed` is false; `fallback` when unset or
// unusable.
uint64_t number(Raw raw, unsigned bits, uint64_t fallback, bool trimmed = true);
// QV_INTERP_STEPS: the in-between frames drawn per game step in fixed mode, a 32-bit number (0
// when unset or unusable) held to kMaxInterpSteps, so that a huge count still ends each step.
inline constexpr uint32_t kMaxInterpSteps = 1000;
uint32_t parse_interp_steps(Raw raw);
std::optional<uint64_t> optional_number(Raw raw, unsigned bits);
// True when the value, split at ",", has a trimmed part equal to the word.
bool has_word(Raw raw, std::string_view word);

// ---------------------------------------------------------------------------------------------
// Values not taken as written. A switch whose value is held to its range or refused says so
// once, in a WARN line of the log when it is read: "{name}={value}: {why}; {what is in force}".

using envtext::adjusted_line;
// QV_INTERP_STEPS: the line for a value that is not a number (0 is in force) or is above
// kMaxInterpSteps; none for a value taken as written or an unset variable.
std::optional<std::string> interp_steps_line(Raw raw);
// An on/off switch (on_off, parse_native) that its parser read as `parsed`: the line for a set
// value that is none of its words (`words`, as the line lists them), so that `setting` (the
// settings file's value) stays in force.
std::optional<std::string> on_off_line(std::string_view name, Raw raw, std::optional<bool> parsed,
                                       std::string_view words, std::string_view setting);

// ---------------------------------------------------------------------------------------------
// Records of the switches that have them.

// One memory peek: at a frame, `count` bytes at an address. The address word carries the
// address in its low 32 bits and, in its top bit, whether it is indirect.
struct Peek {
    static constexpr uint64_t kIndirect = uint64_t{1} << 63;
    uint64_t frame = 0;
    uint64_t address_word = 0;
    uint32_t count = 64;
    bool indirect() const { return (address_word & kIndirect) != 0; }
    uint32_t address() const { return static_cast<uint32_t>(address_word); }
    bool operator==(const Peek&) const = default;
};

struct VisEditHighlight {
    uint16_t first = 0;
    uint16_t second = 0;
    bool operator==(const VisEditHighlight&) const = default;
};

struct VisEditTestEdit {
    uint64_t first = 0;
    std::array<uint16_t, 4> values{};
    bool on = false;
    bool operator==(const VisEditTestEdit&) const = default;
};

// The moving-object test: on, and whether QV_NATIVE_VIS_LOG switched it on.
struct DynTest {
    bool on = false;
    bool from_vis_log = false;
    bool operator==(const DynTest&) const = default;
};

struct SmokeOptions {
    bool ordering = true;
    bool dissolving = true;
    bool hidden = false;
    bool operator==(const SmokeOptions&) const = default;
};

struct SmokeLogRange {
    uint64_t first = 0;
    std::optional<uint64_t> end;  // none: no end
    bool operator==(const SmokeLogRange&) const = default;
};

// QV_DYN_CHECK and QV_DYN_INTERP_CHECK.
struct DynCheck {
    uint64_t frame = 1500;
    std::optional<uint64_t> object;  // none: all objects
    bool operator==(const DynCheck&) const = default;
};

struct ExtractCheck {
    uint64_t frame = 1500;
    std::optional<uint64_t> second;
    std::optional<std::string> text;
    bool operator==(const ExtractCheck&) const = default;
};

struct DumpWorld {
    std::string text;
    uint64_t frame = 1700;
    uint64_t interval = 1;
    bool operator==(const DumpWorld&) const = default;
};

struct NearCheck {
    uint64_t first = 0;
    uint64_t second = 0;
    std::string text;
    std::vector<uint64_t> more;
    bool operator==(const NearCheck&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Parsers of the switches whose form is their own.

std::vector<Peek> parse_peek(Raw raw);
std::optional<Peek> parse_peek_item(std::string_view item);
std::optional<bool> parse_native(Raw raw);         // on/off word, also "native" on and "glide" off
bool parse_on_unless_off(Raw raw);                 // QV_CAMERA_NEAR, QV_CAMERA_MIRROR
std::optional<std::string> parse_text(Raw raw);    // trimmed, may be empty
std::optional<std::string> parse_folder(Raw raw);  // trimmed; empty counts as unset
std::optional<std::string> parse_unless_blank(Raw raw);  // unchanged, unless only white space
std::optional<uint64_t> parse_above_zero(Raw raw, unsigned bits);
std::optional<VisEditHighlight> parse_visedit_highlight(Raw raw);
std::optional<VisEditTestEdit> parse_visedit_test_edit(Raw raw);
std::optional<std::array<double, 4>> parse_probe_box(Raw raw);
uint32_t parse_kind_mask(Raw raw);  // QV_DYN_HIDE
DynTest parse_dyn_test(Raw vis_log, Raw dyn_test);
SmokeOptions parse_smoke(Raw raw);
std::optional<SmokeLogRange> parse_smoke_log(Raw raw);
std::optional<DynCheck> parse_dyn_check(Raw raw);
std::optional<ExtractCheck> parse_extract_check(Raw raw);
std::optional<DumpWorld> parse_dump_world(Raw raw);
std::optional<NearCheck> parse_near_check(Raw raw);

// ---------------------------------------------------------------------------------------------
// Files named by a switch: created (or emptied) on first use, opened for writing and shared
// for reading, writing and deletion by others. A file that cannot be made leaves it off, and a
// WARN line says so with the system's reason.
class TraceFile {
public:
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Writes the text under the file's own mutex; write errors are ignored.
    void write(std::string_view text);
    // The mutex for callers that write a group of pieces together (with write_locked).
    std::mutex& mutex() { return mutex_; }
    void write_locked(std::string_view text);

    // Creates the file at a UTF-8 path; nothing when that fails.
    static std::unique_ptr<TraceFile> create(std::string_view utf8_path);
    // As create, with the system's error text when the file cannot be made.
    static std::expected<std::unique_ptr<TraceFile>, std::string> make(std::string_view utf8_path);

private:
    explicit TraceFile(intptr_t handle) : handle_(handle) {}
    intptr_t handle_;
    std::mutex mutex_;
};

// A UTF-8 text as a path.
std::filesystem::path path_from_utf8(std::string_view utf8);

// ---------------------------------------------------------------------------------------------
// The switches, one accessor each; read once, on first use.

const std::vector<Peek>& peek();                              // QV_PEEK
bool observe_input();                                         // QV_OBSERVE_INPUT
uint64_t observe_n();                                         // QV_OBSERVE_N
TraceFile* state_trace();                                     // QV_STATE_TRACE, nullptr when off
TraceFile* io_log();                                          // QV_IOLOG, nullptr when off
bool debug_bg();                                              // QV_DEBUG_BG
bool restore_each();                                          // QV_RESTORE_EACH
uint32_t interp_steps();                                      // QV_INTERP_STEPS (at most kMaxInterpSteps)
const std::optional<std::filesystem::path>& dump_textures();  // QV_DUMP_TEXTURES
const std::optional<std::string>& dyn_cull();                 // QV_DYN_CULL
std::optional<bool> native();                                 // QV_NATIVE
bool camera_near();                                           // QV_CAMERA_NEAR
bool camera_mirror();                                         // QV_CAMERA_MIRROR
const std::optional<std::string>& camera_log();               // QV_CAMERA_LOG
std::optional<uint64_t> camera_probe();                       // QV_CAMERA_PROBE
std::optional<uint64_t> native_probe();                       // QV_NATIVE_PROBE
std::optional<uint64_t> native_camlog();                      // QV_NATIVE_CAMLOG
bool native_vis();                                            // QV_NATIVE_VIS
bool native_vis_nolist();                                     // QV_NATIVE_VIS_NOLIST
bool native_vis_cellcheck();                                  // QV_NATIVE_VIS_CELLCHECK
bool native_vis_scale();                                      // QV_NATIVE_VIS_SCALE
bool native_vis_log();                                        // QV_NATIVE_VIS_LOG
bool native_sky_log();                                        // QV_NATIVE_SKY_LOG
bool native_grounded();                                       // QV_NATIVE_GROUNDED
bool native_dynamics();                                       // QV_NATIVE_DYNAMICS
bool menu_probe();                                            // QV_MENU_PROBE
uint8_t visedit_log();                                        // QV_VISEDIT_LOG
std::optional<VisEditHighlight> visedit_test_highlight();     // QV_VISEDIT_TEST_HIGHLIGHT
std::optional<VisEditTestEdit> visedit_test_edit();           // QV_VISEDIT_TEST_EDIT
bool native_dyn_vis();                                        // QV_NATIVE_DYN_VIS
std::optional<uint64_t> dyn_vis_probe();                      // QV_DYN_VIS_PROBE
std::optional<uint64_t> dyn_probe();                          // QV_DYN_PROBE
std::optional<std::array<double, 4>> dyn_probe_box();         // QV_DYN_PROBE_BOX
uint32_t dyn_info();                                          // QV_DYN_INFO
uint32_t dyn_hide();                                          // QV_DYN_HIDE
DynTest dyn_test();                                  // QV_NATIVE_VIS_LOG and QV_NATIVE_DYN_TEST
SmokeOptions smoke();                                // QV_SMOKE
std::optional<SmokeLogRange> smoke_log();            // QV_SMOKE_LOG
std::optional<DynCheck> dyn_check();                 // QV_DYN_CHECK
std::optional<DynCheck> dyn_interp_check();          // QV_DYN_INTERP_CHECK
const std::optional<ExtractCheck>& extract_check();  // QV_EXTRACT_CHECK
const std::optional<DumpWorld>& dump_world();        // QV_DUMP_WORLD
const std::optional<NearCheck>& near_check();        // QV_NEAR_CHECK

}  // namespace qv::env
