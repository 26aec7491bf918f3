// Fuzz target: an ISO 9660 image whose sectors from 16 on are the input (the sixteen sectors
// before the volume descriptor are zeros), written to a temporary .iso file, opened, walked
// whole as locating the game walks it, walked to a limited depth and number of entries, and every
// file read.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "driver.hpp"
#include "iso9660.hpp"

#if defined(_WIN32)
#include <process.h>
#define qv_fuzz_getpid _getpid
#else
#include <unistd.h>
#define qv_fuzz_getpid getpid
#endif

namespace {

namespace fs = std::filesystem;
using qv::iso9660::DirEntry;

constexpr size_t kSector = 2048;
constexpr int kMaxDepth = 8;
constexpr int kMaxEntries = 2000;

// A folder in memory where there is one, so that thousands of rewrites never wait for a disk.
fs::path scratch_folder() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
}

// The image file, removed when the process ends.
struct ImageFile {
    fs::path path = scratch_folder() / fmt::format("qv-iso9660-fuzz-{}.iso", qv_fuzz_getpid());
    ~ImageFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

const fs::path& image_path() {
    static ImageFile file;
    return file.path;
}

void walk(const qv::iso9660::IsoFs& iso, const DirEntry& dir, int depth, int& budget) {
    if (depth <= 0) return;
    auto list = qv::iso9660::read_dir(iso, dir);
    if (!list) return;
    for (const auto& e : *list) {
        if (--budget <= 0) return;
        if (e.directory)
            walk(iso, e, depth - 1, budget);
        else
            (void)qv::iso9660::read_file(iso, e);
    }
}

void put_le_be(std::vector<uint8_t>& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        s[at + 7 - static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

std::vector<uint8_t> record(const std::string& name, uint32_t extent, uint32_t size, bool dir) {
    std::vector<uint8_t> r(33 + name.size() + (name.size() % 2 == 0 ? 1 : 0), 0);
    r[0] = static_cast<uint8_t>(r.size());
    put_le_be(r, 2, extent);
    put_le_be(r, 10, size);
    r[18] = 97;
    r[19] = 10;
    r[20] = 31;
    r[25] = dir ? 2 : 0;
    r[32] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + 33);
    return r;
}

// Sectors 16 to 23: the volume descriptor, its terminator, the root (18) with FILE.TXT (20)
// and SUB (19), which holds INNER.BIN (21-22) and a record of itself.
void seeds(std::vector<std::vector<uint8_t>>& out) {
    std::vector<uint8_t> img(8 * kSector, 0);
    auto sector = [&](uint32_t lba) { return img.begin() + static_cast<ptrdiff_t>((lba - 16) * kSector); };
    auto put_records = [&](uint32_t lba, const std::vector<std::vector<uint8_t>>& recs) {
        auto at = sector(lba);
        for (const auto& r : recs) at = std::copy(r.begin(), r.end(), at);
    };
    const std::string self(1, '\0'), parent(1, '\1');
    auto root = record(self, 18, 2048, true);
    auto pvd = sector(16);
    pvd[0] = 1;
    std::copy_n("CD001", 5, pvd + 1);
    pvd[6] = 1;
    std::copy_n("FUZZ DISC                       ", 32, pvd + 40);
    std::copy(root.begin(), root.end(), pvd + 156);
    auto end = sector(17);
    end[0] = 255;
    std::copy_n("CD001", 5, end + 1);
    put_records(18, {root, record(parent, 18, 2048, true), record("FILE.TXT;1", 20, 100, false),
                     record("SUB", 19, 2048, true)});
    put_records(19, {record(self, 19, 2048, true), record(parent, 18, 2048, true), record("INNER.BIN;1", 21, 3000, false),
                     record("AGAIN", 19, 2048, true)});
    for (size_t i = 0; i < 100; ++i) sector(20)[static_cast<ptrdiff_t>(i)] = static_cast<uint8_t>('a' + i % 26);
    for (size_t i = 0; i < 3000; ++i) sector(21)[static_cast<ptrdiff_t>(i)] = static_cast<uint8_t>(i * 7);
    out.push_back(img);
}

qv::fuzz::Seeds registered(seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& path = image_path();
    {
        // A new file each time: truncating the old one would make the file system flush it.
        std::error_code ec;
        fs::remove(path, ec);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        const std::vector<char> system_area(16 * kSector, 0);
        f.write(system_area.data(), static_cast<std::streamsize>(system_area.size()));
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!f) return 0;
    }
    auto image = qv::disc::open_image(path);
    if (!image) return 0;
    auto iso = qv::iso9660::open(*image);
    if (!iso) return 0;
    // The whole tree as locating the game walks it, bounded by the image whatever the records say.
    (void)qv::iso9660::check_whole(*iso);
    int budget = kMaxEntries;
    walk(*iso, iso->root, kMaxDepth, budget);
    for (const char* p : {"FILE.TXT", "SUB/INNER.BIN", "\\SUB\\AGAIN\\AGAIN\\..\\INNER.BIN", "sub/again/./inner.bin"}) {
        auto found = qv::iso9660::find_path(*iso, p);
        if (found && *found) (void)qv::iso9660::read_file(*iso, **found);
    }
    return 0;
}
