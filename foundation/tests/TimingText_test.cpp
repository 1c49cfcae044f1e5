/*
 * Checks that ParseTimingPairs keeps name=number pairs from 0 to 600000 milliseconds and drops
 * malformed or out-of-range ones without an error. Empty pieces between commas are skipped, and a
 * repeated name keeps its last value.
 */
#include "foundation/TimingText.h"

#include <gtest/gtest.h>

using std::chrono::milliseconds;
using Pairs = std::map<std::string, milliseconds>;

TEST(TimingTextTest, KeepsWellFormedPairsAndLeavesOutTheRest) {
    const struct {
        const char* text;
        Pairs expected;
    } cases[] = {
        {"", {}},
        {"byte=50,pause=10", {{"byte", milliseconds(50)}, {"pause", milliseconds(10)}}},
        {"a=0,b=600000", {{"a", milliseconds(0)}, {"b", milliseconds(600000)}}},
        {"a=600001,b=-1,c=12x,d=,e", {}},
        {",,a=5,", {{"a", milliseconds(5)}}},
        {"a=5,a=7", {{"a", milliseconds(7)}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZR480::Utilities::ParseTimingPairs(c.text), c.expected) << c.text;
}
