/*
 * Runs a fuzz target without libFuzzer. main parses the options and reads the corpus files, with
 * folders sorted by path. It adds the seeds registered through Seeds and runs each once, then runs
 * --runs inputs that mutate makes from random pool entries, keeping the small ones in the pool.
 * Before each call it publishes the input in globals that the signal handlers and the sanitizer
 * death callback read, so a crash writes crash-<hash> using only open, write and close; a slow
 * call is written as slow-<hash>. Built with QV_LIBFUZZER, only the seed registry, the hash and
 * LLVMFuzzerInitialize remain.
 */
#include "driver.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qv::fuzz {
namespace {

namespace fs = std::filesystem;

// A function-local static, so that Seeds constructors in other translation units, which run during
// static initialisation in any order, find the list already constructed.
std::vector<SeedMaker>& makers() {
    static std::vector<SeedMaker> list;
    return list;
}

// Writes exactly 16 lowercase hex digits, most significant first, with no terminator; 0x1f gives
// fourteen 0s followed by 1f. It calls no library function, so the crash handler can use it.
void hex16(uint64_t v, char* out) {
    for (int i = 15; i >= 0; --i, v >>= 4) out[i] = "0123456789abcdef"[v & 15];
}

}  // namespace

Seeds::Seeds(SeedMaker maker) { makers().push_back(maker); }

std::vector<std::vector<uint8_t>> made_seeds() {
    std::vector<std::vector<uint8_t>> out;
    // Makers run in registration order, each appending to the same vector.
    for (auto maker : makers()) maker(out);
    return out;
}

uint64_t input_hash(const uint8_t* data, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    // The same bytes always give the same hash, so an input that fails again overwrites its
    // earlier artifact instead of adding a new one.
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}

}  // namespace qv::fuzz

#if defined(QV_LIBFUZZER)

// libFuzzer's own main runs the target; the seeds made in code join the first corpus folder.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    namespace fs = std::filesystem;
    // Only the first argument that is not an option counts: a folder gets the seeds, and anything
    // else means nothing is written.
    for (int i = 1; i < *argc; ++i) {
        const char* a = (*argv)[i];
        if (a[0] == '-') continue;
        if (!fs::is_directory(a)) return 0;
        for (const auto& s : qv::fuzz::made_seeds()) {
            char name[] = "seed-0000000000000000";
            // Files are named seed-<16 hex digits> of their content, so a later start rewrites the
            // same files instead of piling up copies.
            qv::fuzz::hex16(qv::fuzz::input_hash(s.data(), s.size()), name + 5);
            std::ofstream(fs::path(a) / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
        }
        return 0;
    }
    return 0;
}

#else

namespace qv::fuzz {
namespace {

// Appends a file's bytes, or those of every regular file under a folder, recursively and sorted by
// path. The pool's order, and with it the run for a given --seed, therefore stays the same. An
// unreadable file ends the program with status 2.
void read_path(const fs::path& p, std::vector<std::vector<uint8_t>>& out) {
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

// An xorshift64 generator; the same seed always yields the same sequence, so the same mutated
// inputs.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) {
        // splitmix64 of the seed: never the all-zero state of xorshift.
        uint64_t z = seed + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        s = (z ^ (z >> 31)) | 1;
    }
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Yields 0 .. n-1, and 0 for n = 0, so callers need not test for empty sizes.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// The pool grows by the mutated inputs up to kPoolLimit entries beyond the seeds (fewer for
// large inputs, so that it holds about kPoolBytes); then a new input replaces a random one that
// is no seed, so that mutations build on each other over a long run and inputs do not repeat.
// An input grown beyond twice the largest seed (or 4 KiB) is run but not kept.
constexpr size_t kPoolLimit = 4096;
// Allows 256 MiB of pool: a largest size of 4096 allows 65536 entries, which is clamped to
// kPoolLimit, and 1 MiB allows 256.
constexpr size_t kPoolBytes = 256u << 20;
// No mutated input is longer than 16 MiB, whatever the steps did.
constexpr size_t kMaxInput = 16u << 20;

void mutate(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& pool, Rng& rng) {
    static constexpr uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                                               0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 2048, 2352};
    static constexpr char tokens[][6] = {"\n", "=", "[", "]", ",", ":", ";", "\"", " ", "-", "0", "9999"};
    // One time in four the count is 1 + below(16), so 1 to 16 steps; otherwise 1 + below(4), so 1
    // to 4.
    int steps = 1 + static_cast<int>(rng.below(rng.below(4) == 0 ? 16 : 4));
    for (int i = 0; i < steps; ++i) {
        switch (rng.below(10)) {
        case 0:  // flip a bit
            if (!d.empty()) d[rng.below(d.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
            break;
        case 1:  // random byte
            if (!d.empty()) d[rng.below(d.size())] = static_cast<uint8_t>(rng.next());
            break;
        case 2: {  // interesting little-endian value
            // at stays below size - 3 so that a 4-byte write fits; with 6 bytes, at is 0..2, and a
            // write at 2 ends at byte 5.
            if (d.size() < 4) break;
            uint32_t v = interesting[rng.below(std::size(interesting))];
            size_t at = rng.below(d.size() - 3);
            // The width is 1, 2 or 4 bytes, written low byte first.
            size_t width = size_t{1} << rng.below(3);
            for (size_t k = 0; k < width; ++k) d[at + k] = static_cast<uint8_t>(v >> (8 * k));
            break;
        }
        case 3:  // truncate
            // Keeps 0 .. size bytes, so an input can be emptied entirely.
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
            // The run is at most 64 bytes and never reaches past the end: with 10 bytes and at =
            // 7, n is 1..3.
            size_t n = 1 + rng.below(std::min<size_t>(64, d.size() - at));
            d.erase(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + n));
            break;
        }
        case 6: {  // insert a token of the text formats
            const char* t = tokens[rng.below(std::size(tokens))];
            size_t at = rng.below(d.size() + 1);
            d.insert(d.begin() + static_cast<ptrdiff_t>(at), t, t + std::strlen(t));
            break;
        }
        case 7: {  // duplicate a run (repeated lines, records, entries)
            if (d.empty()) break;
            size_t from = rng.below(d.size());
            size_t n = 1 + rng.below(std::min<size_t>(256, d.size() - from));
            std::vector<uint8_t> run(d.begin() + static_cast<ptrdiff_t>(from),
                                     d.begin() + static_cast<ptrdiff_t>(from + n));
            size_t at = rng.below(d.size() + 1);
            d.insert(d.begin() + static_cast<ptrdiff_t>(at), run.begin(), run.end());
            break;
        }
        case 8: {  // insert a piece of another input
            // main never leaves the pool empty, so this index is valid. The piece may come from
            // the entry that d was copied from.
            const auto& o = pool[rng.below(pool.size())];
            if (o.empty()) break;
            size_t from = rng.below(o.size());
            size_t n = 1 + rng.below(std::min<size_t>(256, o.size() - from));
            size_t at = rng.below(d.size() + 1);
            d.insert(d.begin() + static_cast<ptrdiff_t>(at), o.begin() + static_cast<ptrdiff_t>(from),
                     o.begin() + static_cast<ptrdiff_t>(from + n));
            break;
        }
        default: {  // overwrite with a piece of another input
            const auto& o = pool[rng.below(pool.size())];
            if (o.empty() || d.empty()) break;
            size_t from = rng.below(o.size());
            size_t n = 1 + rng.below(std::min<size_t>(256, o.size() - from));
            size_t at = rng.below(d.size());
            // Stops at d's end, so this step never makes d longer.
            for (size_t k = 0; k < n && at + k < d.size(); ++k) d[at + k] = o[from + k];
            break;
        }
        }
    }
    if (d.size() > kMaxInput) d.resize(kMaxInput);
}

// ---- saving the input that failed ----------------------------------------------------------------
// The handlers run on the faulting thread, possibly on a broken heap: they use only the data
// prepared here, and open(2), write(2) and close(2).

const uint8_t* volatile g_input = nullptr;
// g_input and g_input_size are set just before each call of the target and cleared after it; a
// handler reads them to find the input in flight. Outside a call they are null and 0, which saves
// an empty file.
volatile size_t g_input_size = 0;
// Only the first failure writes, so a death callback followed by a SIGABRT, or a signal raised
// again, does not save twice.
volatile std::sig_atomic_t g_saved = 0;
// main fills the prefix once, before the handlers go in, so the handler only writes the 16 digits
// after it.
char g_crash_path[4096];  // "<artifacts>/crash-" followed by room for the hash
size_t g_crash_prefix = 0;

// Writes straight to descriptor 2 and bypasses stdio, whose locks and buffers a handler must not
// touch.
void put_text(const char* text) {
#if defined(_WIN32)
    (void)_write(2, text, static_cast<unsigned>(std::strlen(text)));
#else
    (void)!write(2, text, std::strlen(text));
#endif
}

void save_current_input() {
    if (g_saved) return;
    g_saved = 1;
    const uint8_t* data = g_input;
    const size_t size = g_input_size;
    if (data == nullptr && size != 0) return;
    hex16(input_hash(data, size), g_crash_path + g_crash_prefix);
    // The terminator goes after the 16 digits, inside the prefix + 17 bytes that main checked.
    g_crash_path[g_crash_prefix + 16] = '\0';
#if defined(_WIN32)
    const int fd = _open(g_crash_path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
#else
    const int fd = open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
#endif
    if (fd < 0) {
        put_text("fuzz: the target failed; its input could not be saved\n");
        return;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop carries on from where it stopped; a
    // failing write leaves a partial file.
    while (done < size) {
#if defined(_WIN32)
        // Writes in chunks of at most 1 MiB, since _write takes an unsigned count.
        const int n = _write(fd, data + done, static_cast<unsigned>(std::min<size_t>(size - done, 1u << 20)));
#else
        const auto n = write(fd, data + done, size - done);
#endif
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
#if defined(_WIN32)
    _close(fd);
#else
    close(fd);
#endif
    put_text("fuzz: the target failed; its input is saved as ");
    put_text(g_crash_path);
    put_text("\n");
}

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL
#if !defined(_WIN32)
                            , SIGBUS
#endif
};

#if defined(_WIN32)
void on_signal(int sig) {
    save_current_input();
    std::signal(sig, SIG_DFL);  // a fault repeats and ends the process; abort() goes on
    if (sig != SIGSEGV && sig != SIGFPE && sig != SIGILL) std::raise(sig);
}

void install_handlers() {
    for (int sig : kSignals) std::signal(sig, on_signal);
}
#else
// Each signal's earlier action, indexed by signal number, so that on_signal can put it back.
struct sigaction g_previous[32];

void on_signal(int sig) {
    save_current_input();
    // The earlier handler (a sanitizer's report) or the default action takes over: a fault
    // repeats when the handler returns, abort() raises again by itself.
    sigaction(sig, &g_previous[sig], nullptr);
    if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL) raise(sig);
}

void install_handlers() {
    // An overflowed stack leaves no room for the handler, so handlers run on this static stack
    // instead (SA_ONSTACK).
    static char alt_stack[64 * 1024];  // for a stack overflow
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
    for (int sig : kSignals) {
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        // The old action is kept, so a handler a sanitizer installed earlier still runs after the
        // input is saved.
        sigaction(sig, &sa, &g_previous[sig]);
    }
}
#endif

}  // namespace
}  // namespace qv::fuzz

#if !defined(_WIN32)
// A sanitizer's report ends the process with exit(), not a signal: the sanitizers are told to
// abort instead (SIGABRT saves the input), and ASan also calls the death callback first.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
extern "C" const char* __asan_default_options() { return "abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
#endif

namespace qv::fuzz {
namespace {

void usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s [--runs N] [--seed N] [--slow-ms N] [--artifacts DIR] [corpus files or folders]\n"
                 "  runs every seed and corpus file, then N inputs mutated from them (0 by default)\n"
                 "  --seed N      the mutations' random seed (1 by default; another explores other inputs)\n"
                 "  --slow-ms N   an input that takes N ms or longer is saved as slow-<hash> (1000; 0: off)\n"
                 "  --artifacts DIR  where crash-<hash> and slow-<hash> go (the working folder by default)\n"
                 "  N is a whole number written in digits, from 0 to 18446744073709551615\n",
                 program);
}

// A whole number in decimal digits that fits in 64 bits; nothing else (no sign, exponent,
// space or suffix).
std::optional<uint64_t> whole_number(std::string_view text) {
    uint64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars takes no sign, space or 0x, and reports an error past 2^64 - 1. Requiring the end
    // at the text's end also rejects trailing text such as 1e6 or 10ms.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace
}  // namespace qv::fuzz

int main(int argc, char** argv) {
    using namespace qv::fuzz;
    uint64_t runs = 0;
    uint64_t seed = 1;
    uint64_t slow_ms = 1000;
    fs::path artifacts = ".";
    std::vector<std::vector<uint8_t>> pool;
    // A usage error: what is wrong, then the usage, on standard error; exit status 2.
    auto refuse = [&](const std::string& what) {
        std::fprintf(stderr, "fuzz: %s\n", what.c_str());
        usage(stderr, argv[0]);
        return 2;
    };
    // Options and corpus paths may come in any order, and corpus files are read as they are met.
    // --help ends the program at once, even after other options.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout, argv[0]);
            return 0;
        }
        if (a == "--runs" || a == "--seed" || a == "--slow-ms" || a == "--artifacts") {
            if (i + 1 >= argc) return refuse(std::string(a) + " needs a value");
            const std::string_view v = argv[++i];
            if (a == "--artifacts") {
                artifacts = std::string(v);
                continue;
            }
            const auto n = whole_number(v);
            if (!n)
                return refuse(std::string(a) + " " + std::string(v) +
                              ": not a whole number in digits from 0 to 18446744073709551615");
            (a == "--runs" ? runs : a == "--seed" ? seed : slow_ms) = *n;
        } else if (a.starts_with("-")) {
            // Any other argument that starts with - is refused, so a file named like an option
            // must be given as ./name.
            return refuse("unknown option " + std::string(a) + " (a corpus file whose name begins with - is ./" +
                          std::string(a) + ")");
        } else {
            read_path(argv[i], pool);
        }
    }
    std::error_code ec;
    // A failure is ignored here; a folder that could not be made shows up only when a crash cannot
    // be saved.
    fs::create_directories(artifacts, ec);
    const std::string prefix = (artifacts / "crash-").string();
    // The buffer needs room for the prefix, 16 digits and a terminator; the default prefix
    // ./crash- is 8 characters, so it needs 25 of the 4096 bytes.
    if (prefix.size() + 17 > sizeof g_crash_path) {
        std::fprintf(stderr, "fuzz: the artifacts folder's name is too long\n");
        return 2;
    }
    std::memcpy(g_crash_path, prefix.data(), prefix.size());
    g_crash_prefix = prefix.size();
    // The handlers go in only after g_crash_path is ready, and the death callback after the
    // handlers.
    install_handlers();
#if !defined(_WIN32)
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current_input);
#endif

    for (auto& s : made_seeds()) pool.push_back(std::move(s));
    // With nothing given, one empty input is added, so mutation has something to start from and
    // pool.size() is never 0.
    if (pool.empty()) pool.emplace_back();
    // The first `seeds` entries are never replaced.
    const size_t seeds = pool.size();

    uint64_t slow = 0;
    auto run_one = [&](const std::vector<uint8_t>& in) {
        g_input = in.data();
        g_input_size = in.size();
        const auto start = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput(in.data(), in.size());
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        g_input = nullptr;
        g_input_size = 0;
        // --slow-ms 0 turns this off; the time covers only the target call.
        if (slow_ms == 0 || static_cast<uint64_t>(ms) < slow_ms) return;
        char name[] = "slow-0000000000000000";
        hex16(input_hash(in.data(), in.size()), name + 5);
        const fs::path path = artifacts / name;
        // Written with ofstream, unlike a crash, because the process is still running normally.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
        std::fprintf(stderr, "fuzz: an input took %lld ms; saved as %s\n", static_cast<long long>(ms),
                     path.string().c_str());
        ++slow;
    };

    for (size_t i = 0; i < seeds; ++i) run_one(pool[i]);
    // largest is twice the biggest seed or corpus file, and at least 4096; a mutated input bigger
    // than that is run but not kept.
    size_t largest = 4096;
    for (const auto& s : pool) largest = std::max(largest, 2 * s.size());
    // A largest of 4096 gives 65536, which is clamped to 4096 entries; 64 MiB gives 4, which is
    // raised to 16.
    const size_t grown = std::clamp<size_t>(kPoolBytes / largest, 16, kPoolLimit);
    Rng rng(seed);
    std::vector<uint8_t> buf;
    for (uint64_t r = 0; r < runs; ++r) {
        // Takes a copy, so the pool entry itself is left unchanged.
        buf = pool[rng.below(pool.size())];
        mutate(buf, pool, rng);
        run_one(buf);
        if (buf.size() > largest) continue;
        // Until the pool is full, new inputs are appended. After that, one in four replaces a
        // random grown entry and never a seed.
        if (pool.size() < seeds + grown)
            pool.push_back(buf);
        else if (rng.below(4) == 0)
            pool[seeds + rng.below(grown)] = buf;
    }
    // A fault does not return here, so reaching this line means every run completed.
    std::printf("fuzz: seed %llu, %zu seeds and corpus files, %llu mutated inputs, no faults",
                static_cast<unsigned long long>(seed), seeds, static_cast<unsigned long long>(runs));
    if (slow > 0)
        std::printf(", %llu slow inputs (over %llu ms) saved", static_cast<unsigned long long>(slow),
                    static_cast<unsigned long long>(slow_ms));
    std::printf("\n");
    return 0;
}

#endif
