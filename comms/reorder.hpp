// Renumbering the labs of the communicator registry's communicator.
#ifndef QVMPI_COMMS_REORDER_HPP
#define QVMPI_COMMS_REORDER_HPP

#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

// order is a full numeric vector holding a permutation of 1..n (n labs):
// element k is the current lab index of the lab that is to become lab k.
// Elements are truncated toward zero (saturating; NaN counts as the largest
// value). Installs a communicator ranked in that order in the registry, which
// rebuilds every lab communicator set (user-made sets are dropped).
// Collective: every lab calls it with the same vector. Raises
// "kelmor:indexReassign:badarg" for a bad vector, leaving everything as it was.
void reorderLabs(const kyArray* order);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
