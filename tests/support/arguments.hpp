// Building the input list of a host call in one expression: host arrays can
// only be moved, so an initializer list (which copies) cannot hold them.
#ifndef QVMPI_TESTS_SUPPORT_ARGUMENTS_HPP
#define QVMPI_TESTS_SUPPORT_ARGUMENTS_HPP

#include <utility>
#include <vector>

#include "qvmpi/refhost.hpp"

namespace qvtest {

template <class... Arrays>
std::vector<qvhost::Array> args(Arrays&&... arrays) {
    std::vector<qvhost::Array> list;
    list.reserve(sizeof...(Arrays));
    (list.push_back(std::forward<Arrays>(arrays)), ...);
    return list;
}

}  // namespace qvtest

#endif
