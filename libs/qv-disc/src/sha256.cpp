/*
 * Computes SHA-256 digests by streaming input through a 64-byte buffer into a block function that
 * has two kernels. update fills State's buffer, passes whole blocks straight from the caller's
 * data to compress_blocks, and keeps the remainder. finish pads, appends the bit length and writes
 * the eight state words out big-endian. compress_blocks uses the SHA-extension kernel only when
 * that kernel is asked for and the processor reports it; otherwise it runs the portable kernel
 * once per block, and both kernels must leave h identical.
 */
#include "sha256.hpp"

#include <algorithm>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// Set only on x86 with GCC or Clang, whose cpuid.h, target attributes and SHA intrinsics the
// accelerated kernel needs; elsewhere only the portable kernel is compiled.
#define QV_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qv::sha256 {
namespace {

// The round constants, one added per round; the accelerated kernel loads them four at a time from
// index 4 * step, so both kernels depend on this order.
constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass n only from 2 to 25, which keeps both shifts below 32 bits.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One block: h is read as the chaining value and replaced by its sum with the working variables
// after 64 rounds.
void compress_portable(std::array<uint32_t, 8>& h, const uint8_t* p) {
    uint32_t w[64];
    // Message bytes form big-endian words: the bytes 0x01 0x02 0x03 0x04 give w[0] = 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
               uint32_t{p[4 * i + 3]};
    // Expands the 16 loaded words to 64, each built from the words 16, 15, 7 and 2 places back.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // Each round shifts the eight working variables one place along; only a and e receive newly
    // computed values.
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The feed-forward adds the state the block started from; all sums wrap modulo 2^32.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

#if QV_SHA256_X86
// Both CPUID leaves must be readable: a processor whose highest leaf is below 7 reports no
// extensions, even with SSSE3 and SSE4.1.
bool cpu_has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// Four rounds a step: the state is kept as the lanes ABEF and CDGH, as the SHA-RNDS2
// instruction wants it; the message schedule is made four words at a time.
__attribute__((target("sha,sse4.1"))) void compress_sha_extensions(std::array<uint32_t, 8>& h, const uint8_t* p,
                                                                   size_t count) {
    // byte_swap turns each four message bytes into a big-endian word, matching the portable
    // kernel's loads.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0])), 0xB1);  // CDAB
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4])), 0x1B);  // EFGH
    // The alignr and blend assemble, from the two shuffled halves of h, the ABEF and CDGH pair
    // that the round instruction reads.
    __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, t, 0xF0);
    // The state stays in registers across all count blocks and is stored once at the end; with
    // count 0 h is stored back unchanged.
    for (; count > 0; --count, p += 64) {
        // Kept for the feed-forward after the block's 64 rounds.
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        // Each step handles four message words and four rounds. w is a ring of four registers, so
        // w[step & 3] still holds the words from four steps (16 words) earlier at the moment it is
        // overwritten.
        for (int step = 0; step < 16; ++step) {
            __m128i& m = w[step & 3];
            // Steps 0 to 3 load the block's 64 bytes directly; later steps derive their words from
            // the ring.
            if (step < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * step)), byte_swap);
            } else {
                // W[t] from W[t-16..t-13], W[t-12], W[t-7..t-4] and W[t-2..t-1].
                const __m128i& w1 = w[(step + 1) & 3];
                const __m128i& w2 = w[(step + 2) & 3];
                const __m128i& w3 = w[(step + 3) & 3];
                m = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(m, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
            }
            // wk is the step's four words plus its four round constants.
            __m128i wk = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&k[4 * step])));
            // Each call runs two rounds on wk's low two words; the second call takes the high two
            // after the 0x0E shuffle moves them down, and the two registers swap roles between
            // calls.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        }
        // Feed-forward, as in the portable kernel.
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    // Reverses the lane order so that h is stored back with its words in A..H memory order.
    t = _mm_shuffle_epi32(abef, 0x1B);                                // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);                             // DCHG
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), _mm_blend_epi16(t, cdgh, 0xF0));  // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), _mm_alignr_epi8(cdgh, t, 8));     // HGFE
}
#endif

}  // namespace

// Portable is available everywhere; ShaExtensions only in x86 builds on a processor that reports
// it.
bool has_kernel(Kernel kernel) {
    if (kernel == Kernel::Portable) return true;
#if QV_SHA256_X86
    // CPUID is queried once per process; the initialisation of a function-local static is
    // thread-safe in C++11 and later.
    static const bool sha = cpu_has_sha_extensions();
    return sha;
#else
    return false;
#endif
}

Kernel best_kernel() { return has_kernel(Kernel::ShaExtensions) ? Kernel::ShaExtensions : Kernel::Portable; }

void compress_blocks(std::array<uint32_t, 8>& h, const uint8_t* blocks, size_t count, Kernel kernel) {
#if QV_SHA256_X86
    // A requested ShaExtensions kernel that the processor lacks falls through to the portable
    // loop, so any Kernel value gives the same digest.
    if (kernel == Kernel::ShaExtensions && has_kernel(kernel)) return compress_sha_extensions(h, blocks, count);
#else
    (void)kernel;
#endif
    // With count 0 nothing is compressed; blocks are read at 64-byte strides, with no alignment
    // required.
    for (size_t i = 0; i < count; ++i) compress_portable(h, blocks + 64 * i);
}

void compress(std::array<uint32_t, 8>& h, const uint8_t* block) { compress_blocks(h, block, 1, best_kernel()); }

// On return s.used is below 64, because a full buffer is compressed at once. Example: used 40 and
// 100 new bytes take 24 bytes to fill the buffer, compress one block straight from data (bytes
// 24..87), and keep the last 12.
void update(State& s, std::span<const uint8_t> data) {
    // Empty input leaves total and the buffer untouched.
    if (data.empty()) return;
    s.total += data.size();
    size_t i = 0;
    if (s.used > 0) {
        size_t take = std::min<size_t>(64 - s.used, data.size());
        std::memcpy(s.block.data() + s.used, data.data(), take);
        s.used += static_cast<uint32_t>(take);
        i = take;
        // Still short of a whole block, so nothing is compressed yet.
        if (s.used < 64) return;
        compress_blocks(s.h, s.block.data(), 1, s.kernel);
        s.used = 0;
    }
    const size_t blocks = (data.size() - i) / 64;
    // Whole blocks are compressed straight from the caller's memory, without copying.
    compress_blocks(s.h, data.data() + i, blocks, s.kernel);
    i += blocks * 64;
    std::memcpy(s.block.data(), data.data() + i, data.size() - i);
    s.used = static_cast<uint32_t>(data.size() - i);
}

// Example: 55 bytes end with 0x80 at index 55 and the length at 56..63, all in one block. 56 bytes
// put 0x80 at index 56, leaving no room for the length, so a second, zeroed block carries it.
Digest finish(State& s) {
    // The padding's length field counts bits, not bytes.
    uint64_t bits = s.total * 8;
    s.block[s.used++] = 0x80;
    if (s.used > 56) {
        std::memset(s.block.data() + s.used, 0, 64 - s.used);
        compress_blocks(s.h, s.block.data(), 1, s.kernel);
        s.used = 0;
    }
    std::memset(s.block.data() + s.used, 0, 56 - s.used);
    // Big-endian: the most significant byte of bits goes to block[56].
    for (int i = 0; i < 8; ++i) s.block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress_blocks(s.h, s.block.data(), 1, s.kernel);
    Digest out;
    // Each state word becomes four big-endian bytes, starting with h[0].
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(s.h[i] >> (24 - 8 * j));
    return out;
}

// Each call uses a fresh State, so the chosen kernel applies only to this digest.
Digest digest(std::span<const uint8_t> data, Kernel kernel) {
    State s;
    s.kernel = kernel;
    update(s, data);
    return finish(s);
}

// High nibble first, so 0xAB gives "ab"; empty input gives an empty string.
std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace qv::sha256
