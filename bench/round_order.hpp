// The order in which the contenders of an interleaved measurement run in
// each round.
#ifndef QVMPI_BENCH_ROUND_ORDER_HPP
#define QVMPI_BENCH_ROUND_ORDER_HPP

#include <cstddef>
#include <vector>

namespace qvbench {

// The order of the contenders 0..count-1 in round `round`: the rows of a
// balanced Latin square (a Williams design) taken in turn. Over every count
// rounds (even count) or 2 * count rounds (odd count) each contender runs
// equally often in every place and right after each other contender, so
// none always finds the caches as the same predecessor left them.
std::vector<std::size_t> roundOrder(std::size_t count, int round);

}  // namespace qvbench

#endif
