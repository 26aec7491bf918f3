#include "driver.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::fuzz {
namespace {

std::vector<SeedMaker>& makers() {
    static std::vector<SeedMaker> list;
    return list;
}

struct Rng {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

void mutate(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& pool, Rng& rng) {
    static constexpr uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                                               0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 2048, 2352};
    int steps = 1 + static_cast<int>(rng.below(4));
    for (int i = 0; i < steps; ++i) {
        switch (rng.below(7)) {
        case 0:  // flip a bit
            if (!d.empty()) d[rng.below(d.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
            break;
        case 1:  // random byte
            if (!d.empty()) d[rng.below(d.size())] = static_cast<uint8_t>(rng.next());
            break;
        case 2: {  // interesting little-endian value
            if (d.size() < 4) break;
            uint32_t v = interesting[rng.below(std::size(interesting))];
            size_t at = rng.below(d.size() - 3);
            size_t width = size_t{1} << rng.below(3);
            for (size_t k = 0; k < width; ++k) d[at + k] = static_cast<uint8_t>(v >> (8 * k));
            break;
        }
        case 3:  // truncate
            d.resize(rng.below(d.size() + 1));
            break;
        case 4: {  // insert random bytes
            size_t at = rng.below(d.size() + 1);
            size_t n = 1 + rng.below(16);
            std::vector<uint8_t> ins(n);
            for (auto& b : ins) b = static_cast<uint8_t>(rng.next());
            d.insert(d.begin() + static_cast<ptrdiff_t>(at), ins.begin(), ins.end());
            break;
        }
        case 5: {  // erase a run
            if (d.empty()) break;
            size_t at = rng.below(d.size());
            size_t n = 1 + rng.below(std::min<size_t>(64, d.size() - at));
            d.erase(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + n));
            break;
        }
        default: {  // splice a piece of another input
            const auto& o = pool[rng.below(pool.size())];
            if (o.empty() || d.empty()) break;
            size_t from = rng.below(o.size());
            size_t n = 1 + rng.below(std::min<size_t>(256, o.size() - from));
            size_t at = rng.below(d.size());
            for (size_t k = 0; k < n && at + k < d.size(); ++k) d[at + k] = o[from + k];
            break;
        }
        }
    }
}

void read_path(const std::filesystem::path& p, std::vector<std::vector<uint8_t>>& out) {
    namespace fs = std::filesystem;
    if (fs::is_directory(p)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(p))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) read_path(f, out);
        return;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", p.string().c_str());
        std::exit(2);
    }
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Seeds::Seeds(SeedMaker maker) { makers().push_back(maker); }

}  // namespace qv::fuzz

int main(int argc, char** argv) {
    using namespace qv::fuzz;
    long runs = 0;
    std::vector<std::vector<uint8_t>> pool;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::strtol(argv[++i], nullptr, 10);
        } else {
            read_path(argv[i], pool);
        }
    }
    for (auto maker : makers()) maker(pool);
    if (pool.empty()) pool.emplace_back();
    for (const auto& in : pool) LLVMFuzzerTestOneInput(in.data(), in.size());
    Rng rng;
    std::vector<uint8_t> buf;
    for (long r = 0; r < runs; ++r) {
        buf = pool[rng.below(pool.size())];
        mutate(buf, pool, rng);
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("fuzz: %zu seeds, %ld mutated inputs, no faults\n", pool.size(), runs);
    return 0;
}
