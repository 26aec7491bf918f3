// Game-media reading speed, each beside its peer on the same file in the same run:
// - a large file read through the ISO 9660 reader, from a plain ISO image and from a raw
//   2352-byte image (CUE sheet), beside `cat` of the image file;
// - SHA-256 of the same bytes with each kernel, in memory and from the file, beside `sha256sum`.
// The file's size in MiB comes from QV_DISC_BENCH_MIB (256 unless set); the images are made in
// the system's temporary folder and removed at the end. Figures are from the page cache: the
// first run of each benchmark warms it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "disc.hpp"
#include "iso9660.hpp"
#include "sha256.hpp"

namespace {

namespace fs = std::filesystem;
constexpr size_t kUser = 2048, kRaw = 2352;

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One directory record with a little-endian extent and size.
std::vector<uint8_t> record(const std::string& name, uint32_t extent, uint32_t size, bool directory) {
    std::vector<uint8_t> r(33 + name.size() + (name.size() % 2 == 0 ? 1 : 0), 0);
    r[0] = static_cast<uint8_t>(r.size());
    put_le32(&r[2], extent);
    put_le32(&r[10], size);
    r[25] = directory ? 2 : 0;
    r[32] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + 33);
    return r;
}

struct Images {
    fs::path dir, iso, raw, cue;
    uint32_t file_bytes = 0;

    Images() {
        const char* env = std::getenv("QV_DISC_BENCH_MIB");
        const uint32_t mib = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 256;
        file_bytes = mib << 20;
        dir = fs::temp_directory_path() / ("qv-disc-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        iso = dir / "big.iso";
        raw = dir / "big.bin";
        cue = dir / "big.cue";
        std::ofstream(cue) << "FILE big.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n";

        // Sectors 16 and 17 the volume descriptors, 18 the root directory, the file from 20.
        const uint32_t file_lba = 20;
        const uint32_t sectors = file_lba + file_bytes / kUser;
        std::vector<uint8_t> head(file_lba * kUser, 0);
        uint8_t* pvd = &head[16 * kUser];
        pvd[0] = 1;
        std::copy_n("CD001", 5, pvd + 1);
        pvd[6] = 1;
        auto root = record(std::string(1, '\0'), 18, kUser, true);
        std::copy(root.begin(), root.end(), pvd + 156);
        uint8_t* end = &head[17 * kUser];
        end[0] = 255;
        std::copy_n("CD001", 5, end + 1);
        size_t at = 18 * kUser;
        for (const auto& r : {root, record(std::string(1, '\1'), 18, kUser, true),
                              record("BIG.BIN;1", file_lba, file_bytes, false)}) {
            std::copy(r.begin(), r.end(), head.begin() + static_cast<ptrdiff_t>(at));
            at += r.size();
        }

        std::ofstream iso_out(iso, std::ios::binary), raw_out(raw, std::ios::binary);
        std::vector<uint8_t> chunk(256 * kUser), raw_chunk(256 * kRaw);
        uint32_t x = 12345;
        for (uint32_t s = 0; s < sectors; s += 256) {
            const uint32_t n = std::min<uint32_t>(256, sectors - s);
            for (uint32_t k = 0; k < n; ++k) {
                uint8_t* user = &chunk[k * kUser];
                if (s + k < file_lba) {
                    std::copy_n(&head[(s + k) * kUser], kUser, user);
                } else {
                    for (size_t i = 0; i < kUser; ++i) user[i] = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
                }
                uint8_t* r = &raw_chunk[k * kRaw];
                std::fill_n(r, kRaw, 0);
                std::fill_n(r + 1, 10, 0xFF);
                const uint32_t a = s + k + 150;
                auto bcd = [](uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
                r[12] = bcd(a / 4500);
                r[13] = bcd(a / 75 % 60);
                r[14] = bcd(a % 75);
                r[15] = 1;
                std::copy_n(user, kUser, r + 16);
            }
            iso_out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n * kUser));
            raw_out.write(reinterpret_cast<const char*>(raw_chunk.data()), static_cast<std::streamsize>(n * kRaw));
        }
    }
    ~Images() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Images& images() {
    static Images i;
    return i;
}

void run_tool(benchmark::State& state, const std::string& tool, const fs::path& file) {
    const std::string command = tool + " '" + file.string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError((tool + " failed").c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}

void read_through_iso9660(benchmark::State& state, const fs::path& image_path) {
    auto image = qv::disc::open_image(image_path);
    if (!image) return state.SkipWithError(qv::disc::fmt_error(image.error()).c_str());
    auto fs = qv::iso9660::open(*image);
    if (!fs) return state.SkipWithError(qv::disc::fmt_error(fs.error()).c_str());
    auto entry = qv::iso9660::find_path(*fs, "BIG.BIN");
    if (!entry || !*entry) return state.SkipWithError("BIG.BIN not found");
    for (auto _ : state) {
        auto bytes = qv::iso9660::read_file(*fs, **entry);
        if (!bytes) return state.SkipWithError(qv::disc::fmt_error(bytes.error()).c_str());
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (*entry)->size));
}

void BM_CatIsoImage(benchmark::State& state) { run_tool(state, "cat", images().iso); }
void BM_ReadFileFromIsoImage(benchmark::State& state) { read_through_iso9660(state, images().iso); }
void BM_CatRawImage(benchmark::State& state) { run_tool(state, "cat", images().raw); }
void BM_ReadFileFromRawImage(benchmark::State& state) { read_through_iso9660(state, images().cue); }

void BM_Sha256sumOfIsoImage(benchmark::State& state) { run_tool(state, "sha256sum", images().iso); }

// The image's bytes read from the file in 1 MiB pieces and hashed as they come, as sha256sum does.
void BM_Sha256OfIsoImageFile(benchmark::State& state) {
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        std::ifstream in(images().iso, std::ios::binary);
        qv::sha256::State s;
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            qv::sha256::update(s, std::span(reinterpret_cast<const uint8_t*>(buffer.data()),
                                            static_cast<size_t>(in.gcount())));
        }
        benchmark::DoNotOptimize(qv::sha256::finish(s));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(images().iso)));
}

void sha256_in_memory(benchmark::State& state, qv::sha256::Kernel kernel) {
    if (!qv::sha256::has_kernel(kernel)) return state.SkipWithError("this processor lacks the kernel");
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(64u << 20);
        uint32_t x = 7;
        for (auto& v : b) v = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        return b;
    }();
    for (auto _ : state) benchmark::DoNotOptimize(qv::sha256::digest(bytes, kernel));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
void BM_Sha256InMemoryShaExtensions(benchmark::State& state) { sha256_in_memory(state, qv::sha256::Kernel::ShaExtensions); }
void BM_Sha256InMemoryPortable(benchmark::State& state) { sha256_in_memory(state, qv::sha256::Kernel::Portable); }

// Warm the page cache once, then each benchmark beside its peer.
BENCHMARK(BM_CatIsoImage)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ReadFileFromIsoImage)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_CatRawImage)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ReadFileFromRawImage)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_Sha256sumOfIsoImage)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Sha256OfIsoImageFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Sha256InMemoryShaExtensions)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256InMemoryPortable)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
