// Marking memory the host keeps for reuse as unaddressable under
// AddressSanitizer, so that a use after free is still reported; no-ops in
// other builds.
#ifndef QVMPI_REFHOST_DETAIL_POISONING_HPP
#define QVMPI_REFHOST_DETAIL_POISONING_HPP

#if defined(__SANITIZE_ADDRESS__)
#define QVHOST_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVHOST_WITH_ASAN 1
#endif
#endif

#ifdef QVHOST_WITH_ASAN
#include <sanitizer/asan_interface.h>
#define QVHOST_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define QVHOST_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define QVHOST_POISON(block, bytes) ((void)(block), (void)(bytes))
#define QVHOST_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

#endif
