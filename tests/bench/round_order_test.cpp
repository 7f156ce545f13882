// The contender orders of labbench's interleaved rounds.
#include "bench/round_order.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

namespace {

using qvbench::roundOrder;

// Over one period of rounds every contender is once a round, equally often
// in every place, and follows every other contender equally often (once
// over the n rounds of an even n, twice over the 2n of an odd one).
TEST(RoundOrder, EachPeriodIsBalancedInPlacesAndPredecessors) {
    for (std::size_t n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const int period = static_cast<int>(n % 2 == 0 ? n : 2 * n);
        const int timesEach = period / static_cast<int>(n);
        std::map<std::pair<std::size_t, std::size_t>, int> places, successions;
        for (int round = 0; round < period; ++round) {
            const std::vector<std::size_t> order = roundOrder(n, round);
            ASSERT_EQ(order.size(), n);
            EXPECT_EQ(std::set<std::size_t>(order.begin(), order.end()).size(), n) << "round " << round;
            for (std::size_t k = 0; k < n; ++k) {
                ASSERT_LT(order[k], n);
                ++places[{order[k], k}];
                if (k > 0) ++successions[{order[k - 1], order[k]}];
            }
        }
        EXPECT_EQ(places.size(), n * n);
        for (const auto& [key, times] : places) EXPECT_EQ(times, timesEach);
        EXPECT_EQ(successions.size(), n * (n - 1));
        for (const auto& [pair, times] : successions) EXPECT_EQ(times, timesEach) << pair.first << "->" << pair.second;
    }
}

TEST(RoundOrder, RepeatsWithItsPeriod) {
    EXPECT_EQ(roundOrder(4, 1), roundOrder(4, 5));
    EXPECT_EQ(roundOrder(5, 3), roundOrder(5, 13));
    EXPECT_NE(roundOrder(5, 3), roundOrder(5, 8));
    EXPECT_TRUE(roundOrder(0, 7).empty());
}

}  // namespace
