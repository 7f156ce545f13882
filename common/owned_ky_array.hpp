// A host array owned by the library until it is handed to the host or
// destroyed, whether the code in between returns or raises.
#ifndef QVMPI_COMMON_OWNED_KY_ARRAY_HPP
#define QVMPI_COMMON_OWNED_KY_ARRAY_HPP

#include <memory>

#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

// Destroys a host array with kyDestroyArray.
struct KyArrayDeleter {
    void operator()(kyArray* array) const { kyDestroyArray(array); }
};
typedef std::unique_ptr<kyArray, KyArrayDeleter> OwnedKyArray;

}  // namespace QvMPI
}  // namespace Tavrix

#endif
