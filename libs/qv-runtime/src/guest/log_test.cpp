/*
 * Tests the log through its public calls only: every test starts and ends with log::close, opens a
 * file in a temporary folder, writes lines, calls log::flush as the barrier and then compares the
 * file's text and the captured standard error with exact expected strings. They cover level
 * filtering, folder creation, reopening and descriptor use, behaviour before any open, an
 * unopenable path, formatting only when enabled, flush_for, many concurrent writers and, on POSIX,
 * writers that do not wait for a holder blocked on a full pipe.
 */
#include "guest/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as text; callers flush first so every accepted line is already in it.
std::string read_text(const std::filesystem::path& p) {
    auto b = testing::read_file(p);
    return std::string(b.begin(), b.end());
}

// Splits on '\n' without keeping an empty piece after a final line feed, and marks a last piece
// that has no line feed, so a line cut short fails the comparison: "a\nb" gives {"a", "b<no line
// feed>"}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Every test starts from the state before the first open.
class Log : public ::testing::Test {
protected:
    // Closing here resets the log to no file and level INFO, so no test sees another's file, level
    // or queued lines.
    void SetUp() override { log::close(); }
    void TearDown() override { log::close(); }
    testing::TempDir dir;
};

TEST_F(Log, LevelNames) {
    EXPECT_EQ(log::level_name(log::Error), "ERROR");
    EXPECT_EQ(log::level_name(log::Warn), "WARN ");
    EXPECT_EQ(log::level_name(log::Info), "INFO ");
    EXPECT_EQ(log::level_name(log::Debug), "DEBUG");
    EXPECT_EQ(log::level_name(log::Trace), "TRACE");
}

TEST_F(Log, WarnLevelWritesWarnEverywhereAndInfoNowhere) {
    auto path = dir / "logs" / "runtime.log";
    log::open(path, log::Warn);
    ::testing::internal::CaptureStderr();
    log::write(log::Info, "not written");
    log::write(log::Warn, "careful");
    log::flush();
    // The INFO line is below the configured WARN level, so neither output has it; the WARN line
    // reaches both.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARN  careful\n");
    EXPECT_EQ(read_text(path), "WARN  careful\n");
}

TEST_F(Log, WhichLevelsGoWhere) {
    // configured level x line level -> file and standard error
    auto path = dir / "runtime.log";
    // Each round reopens the same path, which truncates it, so the expected text only holds that
    // round's lines.
    for (uint8_t configured = 0; configured <= 4; ++configured) {
        log::open(path, configured);
        ::testing::internal::CaptureStderr();
        std::string expected_file, expected_err;
        for (uint8_t level = 0; level <= 4; ++level) {
            std::string msg = "line " + std::to_string(level);
            log::write(level, msg);
            EXPECT_EQ(log::enabled(level), level <= configured);
            if (level <= configured) {
                std::string line = std::string(log::level_name(level)) + " " + msg + "\n";
                expected_file += line;
                if (level < log::Info) expected_err += line;
            }
        }
        log::flush();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_err) << int(configured);
        EXPECT_EQ(read_text(path), expected_file) << int(configured);
    }
}

TEST_F(Log, CreatesMissingFolders) {
    auto path = dir / "data" / "logs" / "runtime.log";
    // Both "data" and "logs" are missing, so open has to create two levels of folders.
    ASSERT_FALSE(std::filesystem::exists(dir / "data"));
    log::open(path, log::Info);
    log::write(log::Info, "hello");
    log::flush();
    EXPECT_EQ(read_text(path), "INFO  hello\n");
}

TEST_F(Log, PathWithoutFolder) {
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // A bare file name has an empty parent path; open must still create the file in the current
    // folder.
    log::open("plain.log", log::Info);
    log::info("x");
    log::flush();
    log::close();
    // The working folder is restored before the check so a failure does not leave later tests in
    // the temporary folder.
    std::filesystem::current_path(old);
    EXPECT_EQ(read_text(dir / "plain.log"), "INFO  x\n");
}

// Counts entries of /proc/self/fd; where that folder cannot be read the count is 0 on both calls.
// The iterator's own descriptor is counted each time, so the two counts stay comparable.
size_t open_descriptors() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

TEST_F(Log, ReopeningTruncatesAndClosesTheFirstFile) {
    auto a = dir / "a.log";
    auto b = dir / "b.log";
    log::open(a, log::Info);
    log::write(log::Info, "first");
    log::open(b, log::Info);
    log::write(log::Info, "second");
    log::flush();
    // "first" was still owed to a.log when b.log was opened; open wrote it out before closing
    // a.log.
    EXPECT_EQ(read_text(a), "INFO  first\n");
    EXPECT_EQ(read_text(b), "INFO  second\n");
    log::open(a, log::Info);
    log::flush();
    // Reopening a.log truncates it even though it held a line.
    EXPECT_EQ(read_text(a), "");
    log::write(log::Info, "third");
    log::flush();
    EXPECT_EQ(read_text(a), "INFO  third\n");
    EXPECT_EQ(read_text(b), "INFO  second\n");
    // Reopening the same file with lines still queued neither keeps them nor leaves a hole.
    log::write(log::Info, "queued");
    log::open(a, log::Info);
    log::write(log::Info, "after");
    log::flush();
    // The file holds exactly "after" from its start: the queued line is neither written nor leaves
    // a gap before it.
    EXPECT_EQ(read_text(a), "INFO  after\n");

    if (std::filesystem::exists("/proc/self/fd")) {
        size_t before = open_descriptors();
        // Twenty alternating reopens must leave the descriptor count unchanged, so each open
        // closes the file before it.
        for (int i = 0; i < 20; ++i) log::open(i % 2 ? a : b, log::Info);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(Log, BeforeOpenInfoIsDroppedAndErrorReachesStandardError) {
    // With no file opened the level is INFO.
    EXPECT_TRUE(log::enabled(log::Info));
    EXPECT_FALSE(log::enabled(log::Debug));
    ::testing::internal::CaptureStderr();
    log::write(log::Info, "dropped");
    log::write(log::Error, "shown");
    log::flush();
    // Without a file an INFO line goes nowhere; ERROR still reaches standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR shown\n");
    auto path = dir / "runtime.log";
    log::open(path, log::Trace);
    log::flush();
    // Lines written before the open are not carried into the file opened afterwards.
    EXPECT_EQ(read_text(path), "");
}

TEST_F(Log, UnopenableFileLeavesOnlyStandardError) {
    // The path names an existing folder: it cannot be opened as a file.
    log::open(dir.path(), log::Info);
    ::testing::internal::CaptureStderr();
    log::write(log::Info, "lost");
    log::write(log::Warn, "kept");
    log::flush();
    // With no file only standard error is left, and it takes WARN but not INFO.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARN  kept\n");
}

struct Counted {
    int value;
};
// Counts the calls of Counted's formatter, so the test can tell whether a message was built at
// all.
std::atomic<int> g_formats{0};

}  // namespace
}  // namespace qv

template <>
struct fmt::formatter<qv::Counted> : fmt::formatter<int> {
    // Formats like an int but first counts the call.
    auto format(const qv::Counted& c, format_context& ctx) const {
        ++qv::g_formats;
        return fmt::formatter<int>::format(c.value, ctx);
    }
};

namespace qv {
namespace {

TEST_F(Log, FormattingFrontsBuildTextOnlyWhenEnabled) {
    auto path = dir / "runtime.log";
    log::open(path, log::Info);
    g_formats = 0;
    log::debug("value {}", Counted{1});
    log::trace("value {}", Counted{2});
    // DEBUG and TRACE are disabled at INFO, so neither argument was formatted.
    EXPECT_EQ(g_formats, 0);
    ::testing::internal::CaptureStderr();
    log::info("value {} {:#010x}", Counted{3}, 0x1234u);
    log::warn("w{}", Counted{4});
    log::error("e{}", 5);
    log::print(log::Info, "p{}", "6");
    log::flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARN  w4\nERROR e5\n");
    // Only Counted{3} and Counted{4} are Counted values among the enabled calls; 5 and "6" use
    // other formatters.
    EXPECT_EQ(g_formats, 2);
    EXPECT_EQ(read_text(path), "INFO  value 3 0x00001234\nWARN  w4\nERROR e5\nINFO  p6\n");
}

TEST_F(Log, FlushForGetsAFreeLock) {
    auto path = dir / "runtime.log";
    log::open(path, log::Info);
    log::write(log::Info, "a");
    // Nothing holds the file, so even a zero limit succeeds.
    EXPECT_TRUE(log::flush_for(0ms));
    EXPECT_TRUE(log::flush_for(100ms));
    EXPECT_EQ(read_text(path), "INFO  a\n");
}

// Lines of thread t: "t<t> n<i> <payload>", payload length varying up to a few kilobytes.
std::string line_text(int t, int i) {
    size_t len = static_cast<size_t>((i * 131 + t * 17) % 3000);
    return "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
           std::string(len, static_cast<char>('a' + t));
}

// Checks that the lines hold every thread's lines exactly once, whole and in order.
void expect_all_lines(const std::vector<std::string>& lines, int threads, int per_thread,
                      size_t skip_first = 0) {
    // next[t] is the index of the line expected next from thread t, which makes each thread's
    // lines count only in order.
    std::vector<int> next(static_cast<size_t>(threads), 0);
    size_t count = 0;
    for (size_t k = skip_first; k < lines.size(); ++k) {
        const auto& line = lines[k];
        ASSERT_TRUE(line.starts_with("INFO  t")) << "line " << k << ": " << line.substr(0, 60);
        // Parses the thread number after "INFO  t"; stoi stops at the following space.
        int t = std::stoi(line.substr(7));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        int& i = next[static_cast<size_t>(t)];
        ASSERT_EQ(line, "INFO  " + line_text(t, i)) << "thread " << t << " line " << i;
        ++i;
        ++count;
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], per_thread) << t;
    // Also rejects lines beyond the expected ones.
    EXPECT_EQ(count, static_cast<size_t>(threads * per_thread));
}

TEST_F(Log, ManyThreadsLoseNoLine) {
    constexpr int kThreads = 8, kLines = 2000;
    auto path = dir / "runtime.log";
    log::open(path, log::Info);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready] {
            // The threads wait until all have started so that their writes overlap as much as
            // possible.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) log::write(log::Info, line_text(t, i));
        });
    }
    for (auto& th : threads) th.join();
    log::flush();  // the barrier: every accepted line is in the file now
    expect_all_lines(split_lines(read_text(path)), kThreads, kLines);
}

#if !defined(_WIN32)
TEST_F(Log, WritersDoNotWaitForABlockedHolderAndFlushIsABarrier) {
    // The log file is a pipe that nobody reads yet, and one thread is inside a write far larger
    // than the pipe holds: it keeps the log's lock until the pipe is read.
    auto fifo = dir / "pipe";
    // A FIFO accepts only as much as its buffer holds, so a larger write blocks until the other
    // end reads.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first and without blocking, so that log::open's write-only open of
    // the FIFO finds a reader and does not block.
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    log::open(fifo, log::Info);

    // Four MiB is far more than a pipe buffer holds, so the holder stays inside its write.
    const std::string big(4 << 20, 'x');
    std::thread holder([&] { log::write(log::Info, big); });
    pollfd p{rd, POLLIN, 0};
    // Data in the pipe shows the holder has started its write and so holds the log's file.
    while (poll(&p, 1, 1000) <= 0) {
    }

    // Writers return at once; their lines wait in the queue.
    constexpr int kThreads = 4, kLines = 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) log::write(log::Info, line_text(t, i));
        });
    for (auto& w : writers) w.join();
    // The holder still cannot finish, so the bounded flush gives up and reports false.
    EXPECT_FALSE(log::flush_for(20ms));

    // Now read the pipe until a mark that the test writes itself after flush returns: every
    // log line must come before it.
    ASSERT_EQ(fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) & ~O_NONBLOCK), 0);
    const std::string mark = "<mark>\n";
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        while (!received.ends_with(mark)) {
            ssize_t n = ::read(rd, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    // Returns only after the holder has finished and the queued lines of all writers are in the
    // pipe, which the reader is now draining.
    log::flush();
    holder.join();
    int wr = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(wr, 0);
    // The mark is written after flush returned, so any log line read after it would mean flush
    // returned too early.
    ASSERT_EQ(::write(wr, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
    ::close(wr);
    reader.join();
    log::close();
    ::close(rd);

    ASSERT_TRUE(received.ends_with(mark));
    received.resize(received.size() - mark.size());
    auto lines = split_lines(received);
    ASSERT_FALSE(lines.empty());
    // The big line comes first: it was being written before any writer queued a line.
    EXPECT_EQ(lines[0], "INFO  " + big);
    expect_all_lines(lines, kThreads, kLines, 1);
}
#endif

}  // namespace
}  // namespace qv
