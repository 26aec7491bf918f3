#include "retry.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace qv::retry {
namespace {

// Each case: the results the attempts give in turn (true: success; a number: that error).
struct Case {
    std::vector<std::optional<int>> errors;  // none: success
    int attempts_made;
    bool succeeded;
};

TEST(Retry, StopsOnSuccessOnLastingFailureOrAfterTheAttempts) {
    const Case cases[] = {
        {{std::nullopt}, 1, true},
        {{32, std::nullopt}, 2, true},          // held for a moment, then free
        {{32, 5, 33, std::nullopt}, 4, true},
        {{2}, 1, false},                        // not found: no retry helps
        {{32, 3}, 2, false},                    // held, then the folder is gone
        {{32, 32, 32, 32, 32, 32, 32}, kAttempts, false},
    };
    for (const auto& c : cases) {
        int made = 0;
        int pauses = 0;
        int last_error = 0;
        const bool ok = until_done(
            [&] {
                const auto e = c.errors[static_cast<size_t>(made++)];
                last_error = e.value_or(0);
                return !e.has_value();
            },
            [&](bool) { return held_by_another_program(static_cast<uint32_t>(last_error)); }, [&] { ++pauses; });
        EXPECT_EQ(ok, c.succeeded);
        EXPECT_EQ(made, c.attempts_made);
        EXPECT_EQ(pauses, made - 1);
    }
}

}  // namespace
}  // namespace qv::retry
