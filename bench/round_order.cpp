#include "bench/round_order.hpp"

#include <algorithm>

namespace qvbench {

std::vector<std::size_t> roundOrder(std::size_t count, int round) {
    std::vector<std::size_t> order(count);
    if (count == 0) return order;
    // The first row is 0, 1, n-1, 2, n-2, ...; row r adds r to every entry
    // (mod n). For an odd n, rows n to 2n-1 are rows 0 to n-1 reversed.
    const std::size_t period = count % 2 == 0 ? count : 2 * count;
    const std::size_t row = static_cast<std::size_t>(round) % period;
    std::size_t low = 1, high = count - 1;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t first = k == 0 ? 0 : k % 2 == 1 ? low++ : high--;
        order[k] = (first + row) % count;
    }
    if (row >= count) std::reverse(order.begin(), order.end());
    return order;
}

}  // namespace qvbench
