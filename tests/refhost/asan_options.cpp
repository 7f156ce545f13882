// Sanitiser settings of the reference host's tests; unused in builds without
// the sanitisers.
//
// Under AddressSanitizer a request too large to allocate must return null (so
// the host can raise "kelmor:nomem", which the tests check) instead of
// aborting the process.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

// MPICH's UCX transport keeps allocations past MPI_Finalize; only leaks whose
// allocation goes through these third-party libraries are ignored.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libucs.so\nleak:libucp.so\nleak:libuct.so\nleak:libmpich.so\n";
}
