/*
 * Checks the SHA-256 code against published digests and against sha256sum on files around the
 * padding boundaries. It also checks that both kernels, and any split of the input across update
 * calls, give the same digest. Inputs come from the shared testing helpers, and digests are
 * compared either as bytes or as hex from to_hex.
 */
#include "sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing.hpp"

namespace qv {
namespace {

// Views the string's characters as bytes without copying, so the span is valid only as long as the
// string lives.
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Defaults to the portable kernel, so the published vectors test it even on processors that have
// the accelerated one.
std::string hex_digest(std::span<const uint8_t> data, sha256::Kernel kernel = sha256::Kernel::Portable) {
    return sha256::to_hex(sha256::digest(data, kernel));
}

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Each input is hashed with the portable kernel and with best_kernel, so where the processor
    // has SHA extensions both kernels must match the published digest.
    for (const auto& c : cases) {
        EXPECT_EQ(hex_digest(bytes(c.input)), c.digest) << c.input.size();
        EXPECT_EQ(sha256::to_hex(sha256::digest(bytes(c.input))), c.digest) << "best kernel, " << c.input.size();
    }
}

// Skipped only for the host (a processor without SHA extensions): the case runs alone
// (libs/qv-disc/CMakeLists.txt), so that CTest shows it as not run there.
TEST(Sha256, KernelsGiveTheSameDigests) {
    // Skipping instead of passing lets the run show this case as not run on processors without the
    // extensions.
    if (!sha256::has_kernel(sha256::Kernel::ShaExtensions))
        GTEST_SKIP() << "this processor has no SHA extensions";
    EXPECT_EQ(sha256::best_kernel(), sha256::Kernel::ShaExtensions);
    auto data = testing::pattern_bytes(20000, 11);
    // Every size from 0 to 299 covers each padding case several times; from 300 the step is 997
    // (300, 1297, ...), up to 20000.
    for (size_t size = 0; size <= data.size(); size += size < 300 ? 1 : 997) {
        auto part = std::span(data).first(size);
        ASSERT_EQ(sha256::digest(part, sha256::Kernel::ShaExtensions), sha256::digest(part, sha256::Kernel::Portable))
            << "size " << size;
    }
    // Many blocks at once, from an address that is not 16-byte aligned, and in pieces.
    for (size_t offset : {0u, 1u, 7u}) {
        // Each part is 12800 bytes (200 blocks); offsets 1 and 7 make the accelerated kernel read
        // from addresses that are not 16-byte aligned.
        auto part = std::span(data).subspan(offset, 64 * 200);
        sha256::State s;
        s.kernel = sha256::Kernel::ShaExtensions;
        // The first 100 bytes leave 36 in the buffer; the second update takes 28 to fill it, then
        // compresses the remaining 198 whole blocks in one call.
        sha256::update(s, part.first(100));
        sha256::update(s, part.subspan(100));
        EXPECT_EQ(sha256::finish(s), sha256::digest(part, sha256::Kernel::Portable)) << "offset " << offset;
    }
}

TEST(Sha256, PiecesGiveTheSameDigest) {
    auto data = testing::pattern_bytes(1000, 7);
    auto whole = sha256::digest(data);
    // Piece sizes sit just below, at and just above one block. min shortens the last piece: 1000
    // bytes in 64-byte pieces end with a 40-byte piece.
    for (size_t piece : {1u, 63u, 64u, 65u, 127u}) {
        sha256::State s;
        for (size_t i = 0; i < data.size(); i += piece)
            sha256::update(s, std::span(data).subspan(i, std::min(piece, data.size() - i)));
        EXPECT_EQ(sha256::finish(s), whole) << "piece " << piece;
    }
}

TEST(Sha256, ToHex) {
    const uint8_t two[] = {0x00, 0xAB};
    EXPECT_EQ(sha256::to_hex(two), "00ab");
    EXPECT_EQ(sha256::to_hex({}), "");
}

TEST(Sha256, AgreesWithSha256sum) {
    // ASSERT stops the case when the tool is absent, instead of reporting every size as a
    // mismatch.
    ASSERT_TRUE(testing::have_tool("sha256sum")) << "sha256sum is missing (coreutils, which scripts/setup installs)";
    testing::TempDir dir;
    // 55 and 56 bytes lie on either side of the point where padding needs a second block, and 119
    // and 120 lie on either side of the same point one block later.
    for (size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 4095u, 65537u}) {
        auto data = testing::pattern_bytes(size, static_cast<uint32_t>(size));
        auto path = dir / "f.bin";
        testing::write_file(path, data);
        auto r = testing::run("sha256sum " + testing::shell_quote(path.string()));
        ASSERT_EQ(r.status, 0);
        // sha256sum prints the 64 hex digits first, followed by the file name.
        EXPECT_EQ(r.output.substr(0, 64), hex_digest(data)) << "size " << size;
    }
}

}  // namespace
}  // namespace qv
