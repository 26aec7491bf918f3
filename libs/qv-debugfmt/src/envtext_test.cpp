/*
 * Checks the adjusted line's exact layout and the on/off words case by case: trimming, letter
 * case, inner spaces, extra digits, empty text and a multi-byte space.
 */
#include "envtext.hpp"

#include <gtest/gtest.h>

namespace qv::envtext {
namespace {

TEST(EnvText, AdjustedLineNamesTheValueWhyAndWhatIsInForce) {
    // The value " 7 " keeps its spaces: only on_off trims.
    EXPECT_EQ(adjusted_line("QV_X", " 7 ", "why", "3 is in force"), "QV_X= 7 : why; 3 is in force");
}

TEST(EnvText, OnOffWords) {
    struct Case {
        std::string_view text;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {"1", true},       {"on", true},       {" \t on\r\n", true},  {"0", false},     {"off", false},
        {"\v0\f", false},  {"ON", std::nullopt}, {"Off", std::nullopt}, {"yes", std::nullopt},
        {"", std::nullopt}, {"   ", std::nullopt}, {"o n", std::nullopt}, {"01", std::nullopt},
        {"\xC2\xA0on", std::nullopt},  // a no-break space is not white space here
    };
    // The streamed quotes show which text failed, spaces included.
    for (const Case& c : cases) EXPECT_EQ(on_off(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace qv::envtext
