// Game-media reading speed, each figure beside its peer on the same bytes in the same run:
// - files read whole through the ISO 9660 reader (`iso9660::read_file`) into a buffer of the
//   caller's (made and touched once, as the game's memory is) and into a new vector, from a
//   plain ISO image and from a raw 2352-byte image (CUE sheet), each beside a `dd` of the same
//   bytes of the image file that pays what the read pays. Beside the caller's buffer: dd with
//   the chunk size the reader reads in one call (`disc::kExtentRun*Sectors`), its time its own
//   report less that of dd reading one chunk, scaled to all the chunks: what dd pays once per
//   run (its buffer's fresh pages, which cost much on some virtual machines) is left out, as the
//   reader's buffer is made before its runs. Beside the new vector, whose fresh pages the read
//   pays: dd reading the whole span at once into a fresh buffer of that size, its own report
//   as it stands. All count the file's bytes;
// - SHA-256 of the ISO image read from the file in 1 MiB pieces, beside `sha256sum` of it, and
//   in memory with each kernel.
// The files' sizes in MiB come from QV_DISC_BENCH_MIB, a comma-separated list ("64,256" unless
// set); the images are made in the system's temporary folder and removed at the end, also when
// the run is interrupted (Ctrl-C, SIGTERM, SIGHUP). Figures are from the page cache: the images
// are read once before the first benchmark.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include "disc.hpp"
#include "iso9660.hpp"
#include "sha256.hpp"

namespace {

namespace fs = std::filesystem;
constexpr size_t kUser = 2048, kRaw = 2352;
constexpr uint32_t kFirstFileLba = 20;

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

struct File {
    std::string name;  // F<MiB>.BIN
    uint32_t lba = 0;
    uint32_t bytes = 0;
};

std::vector<uint32_t> file_mib() {
    const char* env = std::getenv("QV_DISC_BENCH_MIB");
    std::string text = env ? env : "64,256";
    std::vector<uint32_t> out;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        if (const auto v = std::strtoul(text.substr(pos, end - pos).c_str(), nullptr, 10); v > 0 && v < 2048)
            out.push_back(static_cast<uint32_t>(v));
        pos = end + 1;
    }
    return out;
}

// What an interrupted run removes: the images' files, then their folder. The texts are written
// before the handler is installed and never change after (plain arrays, which outlive every
// static object); the handler uses only what a signal handler may (unlink, rmdir, signal, raise),
// then ends the process as the signal would have.
constexpr size_t kLeftoverText = 4096;
char g_leftovers[4][kLeftoverText];
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void remove_images_and_end(int signum) {
    for (int i = 0; i < 3; ++i)
        if (g_leftovers[i][0]) ::unlink(g_leftovers[i]);
    if (g_leftovers[3][0]) ::rmdir(g_leftovers[3]);
    ::signal(signum, SIG_DFL);
    ::raise(signum);
}

void remove_images_when_interrupted(const fs::path& iso, const fs::path& raw, const fs::path& cue,
                                    const fs::path& dir) {
    const fs::path* paths[] = {&iso, &raw, &cue, &dir};
    for (size_t i = 0; i < 4; ++i) {
        const std::string text = paths[i]->string();
        // A path too long to keep is left alone (the folder too, when a file of it is).
        if (text.size() >= kLeftoverText) return;
        std::memcpy(g_leftovers[i], text.c_str(), text.size() + 1);
    }
    struct sigaction action {};
    action.sa_handler = remove_images_and_end;
    sigemptyset(&action.sa_mask);
    for (int s : kInterrupts) sigaddset(&action.sa_mask, s);
    for (int s : kInterrupts) {
        // A signal ignored by whoever started the run (nohup, a background job) stays ignored.
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

// Two images of the same disc: sectors 16 and 17 the volume descriptors, 18 the root directory,
// the files one after the other from sector 20, filled with pseudo-random bytes.
struct Images {
    fs::path dir, iso, raw, cue;
    std::vector<File> files;

    Images() {
        dir = fs::temp_directory_path() / ("qv-disc-bench-" + std::to_string(getpid()));
        iso = dir / "disc.iso";
        raw = dir / "disc.bin";
        cue = dir / "disc.cue";
        remove_images_when_interrupted(iso, raw, cue, dir);
        fs::create_directories(dir);
        std::ofstream(cue) << "FILE disc.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n";

        uint32_t lba = kFirstFileLba;
        for (uint32_t mib : file_mib()) {
            files.push_back({"F" + std::to_string(mib) + ".BIN", lba, mib << 20});
            lba += (mib << 20) / kUser;
        }
        const uint32_t sectors = lba;
        std::vector<uint8_t> head(kFirstFileLba * kUser, 0);
        uint8_t* pvd = &head[16 * kUser];
        pvd[0] = 1;
        std::copy_n("CD001", 5, pvd + 1);
        pvd[6] = 1;
        auto root = record(std::string(1, '\0'), 18, kUser, true);
        std::copy(root.begin(), root.end(), pvd + 156);
        uint8_t* end = &head[17 * kUser];
        end[0] = 255;
        std::copy_n("CD001", 5, end + 1);
        std::vector<std::vector<uint8_t>> records{root, record(std::string(1, '\1'), 18, kUser, true)};
        for (const auto& f : files) records.push_back(record(f.name + ";1", f.lba, f.bytes, false));
        size_t at = 18 * kUser;
        for (const auto& r : records) {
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
                if (s + k < kFirstFileLba) {
                    std::copy_n(&head[(s + k) * kUser], kUser, user);
                } else {
                    for (size_t i = 0; i < kUser; i += 4) {
                        x = x * 1664525u + 1013904223u;
                        std::memcpy(user + i, &x, 4);
                    }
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

// The seconds dd reports for copying [offset, offset + length) of a file in chunks of bs bytes.
std::optional<double> dd_seconds(const fs::path& file, uint64_t offset, uint64_t length, uint64_t bs) {
    const std::string command = "dd if='" + file.string() + "' of=/dev/null bs=" + std::to_string(bs) +
                                " iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                                " count=" + std::to_string(length) + " 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    if (pclose(p) != 0) return std::nullopt;
    // "... bytes (...) copied, 0.0123 s, 5.4 GB/s"
    const size_t at = out.rfind("copied, ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(out.c_str() + at + 8, nullptr);
}

void dd_file(benchmark::State& state, bool raw, const File& f) {
    const Images& im = images();
    const uint64_t sector = raw ? kRaw : kUser;
    const uint64_t bs = sector * (raw ? qv::disc::kExtentRunRawSectors : qv::disc::kExtentRunUserSectors);
    const uint64_t sectors = (uint64_t{f.bytes} + kUser - 1) / kUser;
    const auto& image = raw ? im.raw : im.iso;
    const double chunks = std::ceil(static_cast<double>(sectors * sector) / static_cast<double>(bs));
    for (auto _ : state) {
        const auto all = dd_seconds(image, f.lba * sector, sectors * sector, bs);
        const auto one = dd_seconds(image, f.lba * sector, bs, bs);
        if (!all || !one) return state.SkipWithError("dd failed");
        state.SetIterationTime(std::max((*all - *one) * chunks / (chunks - 1), 1e-6));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.SetLabel("bs=" + std::to_string(bs));
}

// dd of the file's whole span in one read into a fresh buffer of that size: its report includes
// that buffer's fresh pages, as a new vector's read does.
void dd_whole(benchmark::State& state, bool raw, const File& f) {
    const Images& im = images();
    const uint64_t sector = raw ? kRaw : kUser;
    const uint64_t span = (uint64_t{f.bytes} + kUser - 1) / kUser * sector;
    const auto& image = raw ? im.raw : im.iso;
    for (auto _ : state) {
        const auto all = dd_seconds(image, f.lba * sector, span, span);
        if (!all) return state.SkipWithError("dd failed");
        state.SetIterationTime(std::max(*all, 1e-6));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.SetLabel("bs=" + std::to_string(span));
}

// Reads the file through the disc layer: into a buffer of the caller's, or into a new vector.
void read_file(benchmark::State& state, bool raw, const File& f, bool new_vector) {
    const Images& im = images();
    auto image = qv::disc::open_image(raw ? im.cue : im.iso);
    if (!image) return state.SkipWithError(qv::disc::fmt_error(image.error()).c_str());
    auto fs = qv::iso9660::open(*image);
    if (!fs) return state.SkipWithError(qv::disc::fmt_error(fs.error()).c_str());
    auto entry = qv::iso9660::find_path(*fs, f.name);
    if (!entry || !*entry) return state.SkipWithError("file not found");
    std::vector<uint8_t> buffer(new_vector ? 0 : f.bytes);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (new_vector) {
            auto bytes = qv::iso9660::read_file(*fs, **entry);
            if (!bytes) return state.SkipWithError(qv::disc::fmt_error(bytes.error()).c_str());
            benchmark::DoNotOptimize(bytes->data());
        } else {
            if (auto r = qv::iso9660::read_file(*fs, **entry, buffer); !r)
                return state.SkipWithError(qv::disc::fmt_error(r.error()).c_str());
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void sha256sum(benchmark::State& state) {
    const std::string command = "sha256sum '" + images().iso.string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(images().iso)));
}

// The image's bytes read from the file in 1 MiB pieces and hashed as they come, as sha256sum does.
void sha256_of_file(benchmark::State& state) {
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

// Both images once through the page cache.
void warm() {
    std::vector<char> buffer(1 << 20);
    for (const auto& p : {images().iso, images().raw}) {
        std::ifstream in(p, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    warm();
    // Each read beside its peer, so that both meet the same state of the machine.
    for (const File& f : images().files) {
        const int iterations = static_cast<int>(std::max<uint32_t>(3, 1024 / (f.bytes >> 20)));
        const std::string mib = std::to_string(f.bytes >> 20) + "MiB";
        for (bool raw : {false, true}) {
            const std::string kind = raw ? "raw" : "iso";
            benchmark::RegisterBenchmark(("Dd/" + kind + "/" + mib).c_str(), dd_file, raw, f)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
            benchmark::RegisterBenchmark(("DdWhole/" + kind + "/" + mib).c_str(), dd_whole, raw, f)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
            for (bool new_vector : {false, true})
                benchmark::RegisterBenchmark(
                    ((new_vector ? "ReadFileVector/" : "ReadFile/") + kind + "/" + mib).c_str(), read_file, raw, f,
                    new_vector)
                    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
        }
    }
    benchmark::RegisterBenchmark("Sha256sum/iso", sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("Sha256File/iso", sha256_of_file)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("Sha256Memory/sha_extensions", sha256_in_memory, qv::sha256::Kernel::ShaExtensions)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Sha256Memory/portable", sha256_in_memory, qv::sha256::Kernel::Portable)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
