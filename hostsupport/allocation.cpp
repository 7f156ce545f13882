// The array library's allocation functions. Text and other blocks the array
// library hands out share the utility allocator, which each host defines.
#include "host/ky.hpp"
#include "host/ut.hpp"

void* kyMalloc(std::size_t bytes) { return utMallocWithCheck(bytes); }

void kyFree(void* pointer) { utFree(pointer); }

void kyFreeEx(void** pointer) {
    if (pointer == nullptr) return;
    utFree(*pointer);
    *pointer = nullptr;
}
