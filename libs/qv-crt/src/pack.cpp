/*
 * Opens a CRT shader pack from a file or from bytes in memory, reads its header and index into a
 * CrtPack, and later loads single presets from it on demand. Every byte range goes through
 * read_range, which checks the range against file_size before allocating anything. For a file,
 * read_range also does the seek and the read under file_mutex, so another thread's seek cannot
 * land between them. Records are parsed with a Reader cursor and the read_* helpers, each failing
 * with the truncated message when its buffer ends early. load_preset walks a preset record, then
 * each pass's shader record and, when asked, the code and lookup textures, charging every range to
 * a PresetReader budget; adjustable_params and pass_values then merge the parsed parameters with a
 * preset's stored values.
 */
#include "pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <system_error>

#include "disc.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::pack {

namespace fs = std::filesystem;

namespace {

// Stored as the default entry index when the pack names no default preset; read_index turns it
// into an empty optional.
constexpr std::uint32_t kNoDefault = 0xFFFFFFFFu;
// The first eight header bytes of every pack, compared before any other header field is trusted.
constexpr std::string_view kMagic = "QVCRTPAK";

// Shared by every record reader that runs out of bytes; pack_error makes it "crt pack: truncated
// record".
std::string truncated() { return pack_error("truncated record"); }

// Reserves room for at most what the remaining bytes can hold at `each` bytes per item.
template <typename T>
void reserve_bounded(std::vector<T>& v, std::size_t count, const Reader& r, std::size_t each) {
    // For example, a count of 1000000 with 120 bytes left at 12 bytes each reserves 10 slots. The
    // loop that follows still fails as truncated if the items run out.
    v.reserve(std::min(count, r.left() / each));
}

std::optional<fs::path> executable_dir() {
#ifdef _WIN32
    // 32768 wide characters covers the longest extended-length path Windows accepts.
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A return equal to the buffer size means the name was cut off, so it is refused rather than
    // used truncated.
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    fs::path p(buf);
#else
    std::error_code ec;
    // Elsewhere the executable's path comes from the /proc/self/exe link that Linux provides. Any
    // error leaves find_pack_file with the bare file name.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
#endif
    // A path with no parent gives no folder rather than an empty one.
    if (!p.has_parent_path()) return std::nullopt;
    return p.parent_path();
}

// Whether the file system can give the path's metadata.
bool has_metadata(const fs::path& p) {
    // Any error, including a path that does not exist, counts as no metadata; find_pack_file and
    // open_at_startup use this as an existence test.
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// The position of the file's end, from the start.
std::optional<std::uint64_t> file_end(std::FILE* f) {
#ifdef _WIN32
    // Seeking to the end leaves the stream there; read_at always seeks before reading, so callers
    // need not restore the position.
    if (_fseeki64(f, 0, SEEK_END) != 0) return std::nullopt;
    long long end = _ftelli64(f);
#else
    if (fseeko(f, 0, SEEK_END) != 0) return std::nullopt;
    long long end = static_cast<long long>(ftello(f));
#endif
    // A failed tell reports a negative position, which becomes no value.
    if (end < 0) return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

// Fills `out` from `offset`; the bytes read, fewer than asked at the file's end.
std::expected<std::size_t, std::string> read_at(std::FILE* f, std::uint64_t offset, std::span<std::uint8_t> out) {
#ifdef _WIN32
    int rc = _fseeki64(f, static_cast<long long>(offset), SEEK_SET);
#else
    int rc = fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
    // A failed seek reports the C library's errno text, not a pack message.
    if (rc != 0) return std::unexpected(std::generic_category().message(errno));
    // An empty span needs no fread, but the seek above has still run, so a bad offset still fails.
    if (out.empty()) return 0;
    std::size_t got = std::fread(out.data(), 1, out.size(), f);
    // A short count is either the file's end or an I/O error; ferror tells them apart.
    if (got != out.size()) {
        const bool failed = std::ferror(f) != 0;
        // Clears both the error and end-of-file flags, so the shared stream starts clean for the
        // next read. A short read at the end comes back as a smaller count for read_range to
        // report.
        std::clearerr(f);
        if (failed) return std::unexpected(std::string("read error"));
    }
    return got;
}

// The pack's file name in the messages (crt-shaders.pak for bytes opened without a name).
std::string file_name(const CrtPack& pack) {
    // Packs from open_bytes without a label have an empty path, so the default pack file name is
    // shown.
    return pack.path.has_filename() ? disc::path_text(pack.path.filename()) : std::string(kPackFileName);
}

// "{file} is cut short: it holds {} bytes, but {what} needs {}".
std::string cut_short(const CrtPack& pack, std::uint64_t held, std::string_view what, std::uint64_t needed) {
    return fmt::format("{} is cut short: it holds {} bytes, but {} needs {}", file_name(pack), held, what, needed);
}

// Reads size bytes at offset, under the pack's lock. A range the file does not hold (at its size
// when it was opened, or as it is now when it was cut since) fails with the cut_short message
// naming what() before anything is allocated.
template <typename What>
std::expected<std::vector<std::uint8_t>, std::string> read_range(const CrtPack& pack, std::uint32_t offset,
                                                                 std::uint32_t size, const What& what) {
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus size 0x20 gives 0x100000010 instead of
    // wrapping to 0x10 and passing the check.
    const std::uint64_t end = std::uint64_t(offset) + size;
    if (end > pack.file_size) return std::unexpected(cut_short(pack, pack.file_size, what(), end));
    // Allocated only after the end check, so a size field can never ask for more than file_size
    // bytes.
    std::vector<std::uint8_t> out(size);
    if (!pack.file) {
        // In-memory packs have no FILE*. open_bytes sets file_size to memory.size(), so the check
        // above keeps this copy in bounds.
        std::copy_n(pack.memory.begin() + offset, size, out.begin());
        return out;
    }
    // The seek and the read share the stream's position, so both happen under one lock.
    std::lock_guard lock(pack.file_mutex);
    auto got = read_at(pack.file, offset, out);
    if (!got) return std::unexpected(got.error());
    // The file shrank after it was opened. The message reports its current end when that can be
    // found, else how far the read got.
    if (*got < size) return std::unexpected(cut_short(pack, file_end(pack.file).value_or(offset + *got), what(), end));
    return out;
}

std::uint32_t le32(const std::uint8_t* p) {
    // Little-endian: bytes 01 02 00 00 give 0x00000201, which is 513.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Header and index of a pack whose bytes (or file) the blob reader can reach.
std::expected<void, std::string> read_index(CrtPack& pack) {
    // A factory rather than a string, so the message is only built on failure.
    const auto header_what = [] { return std::string("its header"); };
    // A file shorter than the header: cut short when what it holds begins as a pack does.
    auto header = read_range(pack, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(pack.file_size, kHeaderBytes)),
                             header_what);
    if (!header) return std::unexpected(header.error());
    const std::string_view held(reinterpret_cast<const char*>(header->data()), header->size());
    // Only as many bytes as were read are compared. A short file that begins like a pack (say its
    // first 3 magic bytes) is reported as cut short below; any other start is "not a pack file".
    if (!kMagic.starts_with(held.substr(0, kMagic.size()))) return std::unexpected(pack_error("not a pack file"));
    if (header->size() < kHeaderBytes)
        return std::unexpected(cut_short(pack, header->size(), header_what(), kHeaderBytes));
    const std::uint8_t* h = header->data();
    // Header fields as read here: magic at bytes 0 to 7, then little-endian version at 8, index
    // offset at 12 and index size at 16.
    std::uint32_t version = le32(h + 8);
    // Any other version is refused outright, since the index layout below is only known for
    // kVersion.
    if (version != kVersion)
        return std::unexpected(
            pack_error(fmt::format("version {}, this program reads {}: generate the pack again", version, kVersion)));
    // The index range gets the same bounds check as every other range, so a bogus offset or size
    // fails as cut short before allocation.
    auto index = read_range(pack, le32(h + 12), le32(h + 16), [] { return std::string("its index"); });
    if (!index) return std::unexpected(index.error());

    Reader r{*index};
    // Index layout: source string, category names, entry count and entries, favourite list,
    // default entry index. Any field running past the index gives the truncated message.
    auto source = read_str(r);
    if (!source) return std::unexpected(source.error());
    auto categories = read_strings(r);
    if (!categories) return std::unexpected(categories.error());
    auto count = read_u32(r);
    if (!count) return std::unexpected(count.error());
    std::vector<PackEntry> entries;
    reserve_bounded(entries, *count, r, 12);  // a name's length, category, offset, size
    for (std::uint32_t i = 0; i < *count; ++i) {
        PackEntry e;
        auto name = read_str(r);
        if (!name) return std::unexpected(name.error());
        auto category = read_u16(r);
        if (!category) return std::unexpected(category.error());
        auto offset = read_u32(r);
        if (!offset) return std::unexpected(offset.error());
        auto size = read_u32(r);
        if (!size) return std::unexpected(size.error());
        // The category is kept as read; entry_category and find_entry treat an out-of-range one as
        // an empty category.
        entries.push_back({std::move(*name), *category, *offset, *size});
    }
    auto favorites = read_u32_list(r);
    if (!favorites) return std::unexpected(favorites.error());
    auto def = read_u32(r);
    if (!def) return std::unexpected(def.error());

    // The pack's fields are filled only after the whole index has parsed, so a failure leaves them
    // untouched.
    pack.source = std::move(*source);
    pack.categories = std::move(*categories);
    pack.entries = std::move(entries);
    pack.favorites = std::move(*favorites);
    // Any value other than kNoDefault is kept as stored.
    pack.default_entry = *def == kNoDefault ? std::nullopt : std::optional(*def);
    return {};
}

// Reinterprets stored IEEE bits; 0x3F800000 becomes 1.0f.
float f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }


}  // namespace

CrtPack::~CrtPack() {
    // Packs opened from memory have no file to close.
    if (file) std::fclose(file);
}

std::string pack_error(std::string_view what) { return fmt::format("crt pack: {}", what); }

fs::path find_pack_file(const std::optional<fs::path>& exe_dir) {
    // Without an executable folder, both candidates are the bare name in the working folder.
    fs::path beside = exe_dir ? *exe_dir / kPackFileName : fs::path(kPackFileName);
    if (has_metadata(beside)) return beside;
    if (has_metadata(fs::path(kPackFileName))) return fs::path(kPackFileName);
    // When neither exists, the path beside the executable is returned, so the open error names
    // where the pack was looked for.
    return beside;
}

fs::path find_pack_file() { return find_pack_file(executable_dir()); }

std::expected<std::shared_ptr<CrtPack>, std::string> open(const fs::path& path) {
    auto pack = std::make_shared<CrtPack>();
    // Kept for the cut_short messages, which show its file name.
    pack->path = path;
#ifdef _WIN32
    // _wfopen takes the wide path, so folder names outside the ANSI code page still open.
    pack->file = _wfopen(path.c_str(), L"rb");
#else
    pack->file = std::fopen(path.c_str(), "rb");
#endif
    // errno from the failed open becomes the system's message text.
    if (!pack->file) return std::unexpected(std::generic_category().message(errno));
    // Each read is one whole range: no buffer, so that a read sees the file as it is now.
    std::setvbuf(pack->file, nullptr, _IONBF, 0);
    // setvbuf runs before this because the C standard requires it before any other operation on
    // the stream. The size measured here is what every later range is checked against.
    auto end = file_end(pack->file);
    if (!end) return std::unexpected(std::generic_category().message(errno));
    pack->file_size = *end;
    // On failure the last reference is dropped, and the destructor closes the file.
    if (auto ok = read_index(*pack); !ok) return std::unexpected(ok.error());
    return pack;
}

Startup open_at_startup(const std::optional<fs::path>& exe_dir) {
    fs::path path = find_pack_file(exe_dir);
    auto pack = open(path);
    if (!pack) {
        Startup none{nullptr, fmt::format("crt: no shader library ({}: {})", disc::path_text(path), pack.error()), {}};
        // fault stays empty when the file is simply absent; a file that exists but fails to open
        // keeps its reason.
        if (has_metadata(path)) none.fault = pack.error();  // there, but not usable
        return none;
    }
    auto line = fmt::format("crt: {} ({}): {} presets", disc::path_text(path), (*pack)->source, (*pack)->entries.size());
    return {std::move(*pack), std::move(line), {}};
}

Startup open_at_startup() { return open_at_startup(executable_dir()); }

std::expected<std::shared_ptr<CrtPack>, std::string> open_bytes(std::vector<std::uint8_t> bytes, fs::path label) {
    auto pack = std::make_shared<CrtPack>();
    pack->path = std::move(label);
    // file_size is the byte count, so read_range's end check holds for memory as it does for
    // files.
    pack->file_size = bytes.size();
    pack->memory = std::move(bytes);
    if (auto ok = read_index(*pack); !ok) return std::unexpected(ok.error());
    return pack;
}

std::expected<std::vector<std::uint8_t>, std::string> read_blob(const CrtPack& pack, std::uint32_t offset,
                                                                std::uint32_t size) {
    // The factory captures size and offset by reference; it only runs inside this call, while they
    // are alive.
    return read_range(pack, offset, size, [&] { return fmt::format("a read of {} bytes at {}", size, offset); });
}

// ---- record readers --------------------------------------------------------------------------

std::expected<std::uint8_t, std::string> read_u8(Reader& r) {
    if (r.left() < 1) return std::unexpected(truncated());
    return r.bytes[r.pos++];
}

std::expected<std::uint16_t, std::string> read_u16(Reader& r) {
    if (r.left() < 2) return std::unexpected(truncated());
    // The byte at pos is the low half.
    auto v = static_cast<std::uint16_t>(r.bytes[r.pos] | r.bytes[r.pos + 1] << 8);
    r.pos += 2;
    return v;
}

std::expected<std::uint32_t, std::string> read_u32(Reader& r) {
    if (r.left() < 4) return std::unexpected(truncated());
    auto v = le32(&r.bytes[r.pos]);
    r.pos += 4;
    return v;
}

std::expected<std::string, std::string> read_str(Reader& r) {
    auto n = read_u16(r);
    if (!n) return std::unexpected(n.error());
    // The length, up to 65535, is checked against what is left before the view is made.
    if (r.left() < *n) return std::unexpected(truncated());
    std::string_view raw(reinterpret_cast<const char*>(r.bytes.data() + r.pos), *n);
    r.pos += *n;
    // Invalid UTF-8 is converted by utf8_lossy rather than failing the record.
    return disc::utf8_lossy(raw);
}

std::expected<std::vector<std::string>, std::string> read_strings(Reader& r) {
    auto n = read_u32(r);
    if (!n) return std::unexpected(n.error());
    std::vector<std::string> out;
    // Each string takes at least its 2-byte length prefix.
    reserve_bounded(out, *n, r, 2);
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto s = read_str(r);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

std::expected<std::vector<std::uint32_t>, std::string> read_u32_list(Reader& r) {
    auto n = read_u32(r);
    if (!n) return std::unexpected(n.error());
    // Dividing what is left by 4, rather than multiplying n by 4, cannot overflow. After this
    // check every read_u32 in the loop succeeds, which is why its result is used unchecked.
    if (r.left() / 4 < *n) return std::unexpected(truncated());
    std::vector<std::uint32_t> out;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) out.push_back(*read_u32(r));
    return out;
}

std::expected<Options, std::string> read_options(Reader& r, std::uint16_t count) {
    Options out;
    // Each option takes at least two 2-byte length prefixes, one for the key and one for the
    // value.
    reserve_bounded(out, count, r, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto k = read_str(r);
        if (!k) return std::unexpected(k.error());
        auto v = read_str(r);
        if (!v) return std::unexpected(v.error());
        out.emplace_back(std::move(*k), std::move(*v));
    }
    return out;
}

std::expected<Bindings, std::string> read_bindings(Reader& r, std::uint8_t count) {
    Bindings out;
    // Each binding takes at least a 2-byte name length and a 1-byte slot.
    reserve_bounded(out, count, r, 3);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto k = read_str(r);
        if (!k) return std::unexpected(k.error());
        auto slot = read_u8(r);
        if (!slot) return std::unexpected(slot.error());
        out.emplace_back(std::move(*k), *slot);
    }
    return out;
}

// ---- names -----------------------------------------------------------------------------------

std::string entry_category(const CrtPack& pack, std::uint32_t entry) {
    if (entry >= pack.entries.size()) return {};
    auto c = pack.entries[entry].category;
    // A category index out of range gives an empty category, so entry_name yields "/name".
    return c < pack.categories.size() ? pack.categories[c] : std::string();
}

std::string entry_name(const CrtPack& pack, std::uint32_t entry) {
    if (entry >= pack.entries.size()) return {};
    return fmt::format("{}/{}", entry_category(pack, entry), pack.entries[entry].name);
}

std::optional<std::uint32_t> find_entry(const CrtPack& pack, std::string_view name) {
    // The text is made valid UTF-8 and trimmed first, so " crt/lottes " matches "crt/lottes".
    std::string wanted = disc::trim_white_space(disc::utf8_lossy(name));
    if (wanted.empty()) return std::nullopt;
    // Full names compared piece by piece, without making them.
    for (std::uint32_t i = 0; i < pack.entries.size(); ++i) {
        const PackEntry& e = pack.entries[i];
        std::string_view cat = e.category < pack.categories.size() ? std::string_view(pack.categories[e.category]) : "";
        std::string_view w = wanted;
        // Equal size, category prefix, slash and name suffix together mean full equality. For
        // example, "crt/lottes" against category "crt" and name "lottes": 10 = 3 + 1 + 6, the
        // prefix is "crt", '/' sits at 3 and the suffix is "lottes".
        if (w.size() == cat.size() + 1 + e.name.size() && w.starts_with(cat) && w[cat.size()] == '/' &&
            w.ends_with(e.name))
            return i;
    }
    // Runs only when no full name matched; when categories share a bare name, the lowest index
    // wins.
    for (std::uint32_t i = 0; i < pack.entries.size(); ++i)
        if (pack.entries[i].name == wanted) return i;
    return std::nullopt;
}

// ---- presets ---------------------------------------------------------------------------------

namespace {

// The ranges one preset load reads, counted against kPresetBytes.
struct PresetReader {
    const CrtPack& pack;
    // The full preset name for the budget message; load_preset points it at a local string that
    // outlives the reader.
    std::string_view preset;
    // Each range that passes the checks is subtracted, so a range named twice is paid for twice.
    std::uint64_t left = kPresetBytes;

    // what(): the range's name in the message of a file cut short.
    template <typename What>
    std::expected<std::vector<std::uint8_t>, std::string> read(std::uint32_t offset, std::uint32_t size,
                                                               const What& what) {
        // A range past the end of the file keeps its own error.
        const std::uint64_t end = std::uint64_t(offset) + size;
        // Checked before the budget, so a range beyond the file reports cut short rather than the
        // budget message.
        if (end > pack.file_size) return std::unexpected(cut_short(pack, pack.file_size, what(), end));
        // Comparing size with left before subtracting keeps left from wrapping below zero.
        if (size > left)
            return std::unexpected(pack_error(fmt::format("{}: more than {} MB of shader records, code and textures",
                                                          preset, kPresetBytes >> 20)));
        left -= size;
        // read_range repeats the end check and does the actual read.
        return read_range(pack, offset, size, what);
    }
};

// Pass `number` (from 1) of the preset.
std::expected<void, std::string> read_shader(PresetReader& in, PresetPass& pass, std::uint32_t number,
                                             std::uint32_t offset, std::uint32_t size, bool with_code) {
    const auto of_pass = [&](std::string_view what) {
        // Copies number and the literal's view but holds in by reference; the factory is only
        // called during read_shader.
        return [&in, number, what] { return fmt::format("{} of {}'s pass {}", what, in.preset, number); };
    };
    // The shader record's bytes count against the budget even when with_code is false.
    auto record = in.read(offset, size, of_pass("the shader record"));
    if (!record) return std::unexpected(record.error());
    Reader r{*record};
    // Shader record layout: name, format, four u32 code fields, a u16 parameter count and the
    // parameters, then a u8 binding count and the bindings.
    auto name = read_str(r);
    if (!name) return std::unexpected(name.error());
    pass.name = std::move(*name);
    auto format = read_str(r);
    if (!format) return std::unexpected(format.error());
    pass.format = std::move(*format);
    // Vertex offset, vertex size, pixel offset and pixel size, in that order, as read further
    // down.
    std::uint32_t code[4];
    for (auto& c : code) {
        auto v = read_u32(r);
        if (!v) return std::unexpected(v.error());
        c = *v;
    }
    auto nparams = read_u16(r);
    if (!nparams) return std::unexpected(nparams.error());
    // 25 bytes = 2 name length + 1 buffer + 2 offset + 2 size + 16 for four floats + 2 description
    // length.
    reserve_bounded(pass.params, *nparams, r, 25);
    for (std::uint32_t i = 0; i < *nparams; ++i) {
        CrtParam p;
        auto pname = read_str(r);
        if (!pname) return std::unexpected(pname.error());
        p.name = std::move(*pname);
        auto buffer = read_u8(r);
        if (!buffer) return std::unexpected(buffer.error());
        // A stored byte 255 becomes -1, the push block; 0 is the uniform block.
        p.buffer = static_cast<std::int8_t>(*buffer);
        auto off = read_u16(r);
        if (!off) return std::unexpected(off.error());
        auto sz = read_u16(r);
        if (!sz) return std::unexpected(sz.error());
        p.offset = *off;
        p.size = *sz;
        float* fields[] = {&p.minimum, &p.maximum, &p.default_value, &p.step};
        for (float* f : fields) {
            auto v = read_u32(r);
            if (!v) return std::unexpected(v.error());
            *f = f32(*v);
        }
        auto desc = read_str(r);
        if (!desc) return std::unexpected(desc.error());
        p.description = std::move(*desc);
        // Checked after the whole parameter is read, so the message can name it.
        if (p.buffer != 0 && p.buffer != -1)
            return std::unexpected(pack_error(fmt::format(
                "{}: parameter {}: buffer {} is neither the uniform block (0) nor the push block (-1)", pass.name,
                p.name, p.buffer)));
        // Both come from u16 fields, so the sum fits: offset 65532 with size 8 gives 65540, past
        // kBlockBytes, and fails.
        if (p.offset + p.size > kBlockBytes)
            return std::unexpected(pack_error(fmt::format("{}: parameter {}: bytes {} to {} lie outside the {}-byte block",
                                                          pass.name, p.name, p.offset, p.offset + p.size, kBlockBytes)));
        pass.params.push_back(std::move(p));
    }
    auto nbind = read_u8(r);
    if (!nbind) return std::unexpected(nbind.error());
    auto bindings = read_bindings(r, *nbind);
    if (!bindings) return std::unexpected(bindings.error());
    // Every slot is checked before the bindings are kept.
    for (const auto& [bname, slot] : *bindings)
        if (slot >= kBindingSlots)
            return std::unexpected(pack_error(
                fmt::format("{}: texture {}: binding slot {} is not below {}", pass.name, bname, slot, kBindingSlots)));
    pass.bindings = std::move(*bindings);
    // Without code, the vertex and pixel ranges are neither read nor charged to the budget.
    if (with_code) {
        auto vs = in.read(code[0], code[1], of_pass("the vertex code"));
        if (!vs) return std::unexpected(vs.error());
        auto ps = in.read(code[2], code[3], of_pass("the pixel code"));
        if (!ps) return std::unexpected(ps.error());
        pass.vertex_code = std::move(*vs);
        pass.pixel_code = std::move(*ps);
    }
    return {};
}

}  // namespace

std::expected<CrtPreset, std::string> load_preset(const CrtPack& pack, std::uint32_t entry, bool with_code) {
    if (entry >= pack.entries.size()) return std::unexpected(pack_error("no such preset"));
    const PackEntry& e = pack.entries[entry];
    // Declared before in, whose preset view points into it.
    const std::string full_name = entry_name(pack, entry);
    PresetReader in{pack, full_name};
    // The preset record itself is the first range charged to the budget.
    auto record = in.read(e.offset, e.size, [&] { return fmt::format("preset {}", full_name); });
    if (!record) return std::unexpected(record.error());
    Reader r{*record};
    CrtPreset preset;
    preset.name = e.name;
    preset.category = entry_category(pack, entry);

    // Preset record layout: u8 pass count, and per pass a shader offset, size and options; u8
    // texture count, and per texture a name, offset, size and options; then a u16 count of name
    // and float value pairs.
    auto npasses = read_u8(r);
    if (!npasses) return std::unexpected(npasses.error());
    // 10 bytes = 4 offset + 4 size + 2 option count.
    reserve_bounded(preset.passes, *npasses, r, 10);
    for (std::uint32_t i = 0; i < *npasses; ++i) {
        PresetPass pass;
        auto off = read_u32(r);
        if (!off) return std::unexpected(off.error());
        auto size = read_u32(r);
        if (!size) return std::unexpected(size.error());
        auto nopt = read_u16(r);
        if (!nopt) return std::unexpected(nopt.error());
        auto options = read_options(r, *nopt);
        if (!options) return std::unexpected(options.error());
        pass.options = std::move(*options);
        // Passes are numbered from 1 in messages; a failing shader record fails the whole preset.
        if (auto ok = read_shader(in, pass, i + 1, *off, *size, with_code); !ok) return std::unexpected(ok.error());
        preset.passes.push_back(std::move(pass));
    }

    auto ntex = read_u8(r);
    if (!ntex) return std::unexpected(ntex.error());
    // 12 bytes = 2 name length + 4 offset + 4 size + 2 option count.
    reserve_bounded(preset.textures, *ntex, r, 12);
    for (std::uint32_t i = 0; i < *ntex; ++i) {
        CrtTexture t;
        auto name = read_str(r);
        if (!name) return std::unexpected(name.error());
        t.name = std::move(*name);
        auto off = read_u32(r);
        if (!off) return std::unexpected(off.error());
        auto size = read_u32(r);
        if (!size) return std::unexpected(size.error());
        auto nopt = read_u16(r);
        if (!nopt) return std::unexpected(nopt.error());
        auto options = read_options(r, *nopt);
        if (!options) return std::unexpected(options.error());
        t.options = std::move(*options);
        // The offset and size are read even without code, so the cursor moves past them.
        if (with_code) {
            auto data = in.read(*off, *size, [&] { return fmt::format("texture {} of {}", t.name, full_name); });
            if (!data) return std::unexpected(data.error());
            t.data = std::move(*data);
        }
        preset.textures.push_back(std::move(t));
    }

    auto nvalues = read_u16(r);
    if (!nvalues) return std::unexpected(nvalues.error());
    // 6 bytes = 2 name length + 4 float bits.
    reserve_bounded(preset.values, *nvalues, r, 6);
    for (std::uint32_t i = 0; i < *nvalues; ++i) {
        auto name = read_str(r);
        if (!name) return std::unexpected(name.error());
        auto bits = read_u32(r);
        if (!bits) return std::unexpected(bits.error());
        preset.values.push_back({std::move(*name), f32(*bits)});
    }
    return preset;
}

namespace {
const ParamValue* find_value(std::span<const ParamValue> values, std::string_view name) {
    // A linear search in which the first value with that name wins.
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}
}  // namespace

std::vector<ParamRow> adjustable_params(const CrtPreset& preset) {
    std::vector<ParamRow> rows;
    for (const auto& pass : preset.passes) {
        for (const auto& p : pass.params) {
            // Only 4-byte parameters become rows, leaving out FrameCount and any whose range is a
            // single value.
            if (p.size != 4 || p.name == "FrameCount" || p.minimum == p.maximum) continue;
            // A name shared by several passes shows once, with the first pass's range, step and
            // default.
            if (std::any_of(rows.begin(), rows.end(), [&](const ParamRow& r) { return r.name == p.name; })) continue;
            const ParamValue* v = find_value(preset.values, p.name);
            // A stored preset value replaces the parameter's default.
            rows.push_back({p.name, p.description, p.minimum, p.maximum, p.step, v ? v->value : p.default_value});
        }
    }
    return rows;
}

std::vector<ParamValue> pass_values(std::span<const CrtParam> params, std::span<const ParamValue> values) {
    std::vector<ParamValue> out;
    for (const auto& p : params) {
        // Unlike adjustable_params, fixed-range parameters are kept, because this fills one pass's
        // values rather than the page's rows.
        if (p.size != 4 || p.name == "FrameCount") continue;
        const ParamValue* v = find_value(values, p.name);
        out.push_back({p.name, v ? v->value : p.default_value});
    }
    return out;
}

}  // namespace qv::pack
