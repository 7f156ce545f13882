// Under AddressSanitizer a request too large to allocate must return null
// (so the host can raise "kelmor:nomem", which the tests check) instead of
// aborting the process. Unused in builds without the sanitiser.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
