// The leak check at exit must cope with the dynamic TLS of libraries loaded
// with dlopen (MPICH and UCX have such TLS). The probe makes the allocator
// place the main thread's TLS block of a dlopen'ed module 16 bytes into a
// page, where the sanitizer runtime's dynamic-TLS bookkeeping misreads the
// allocator's chunk header as the block's bounds and crashes its leak scan
// ("Tracer caught signal 11") unless that bookkeeping is off, as
// `make test-sanitize` sets it. It also keeps heap blocks reachable only
// through dynamic TLS, in the main thread and in a thread still running at
// exit, which the leak check must not report.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The size of the TLS block glibc allocates for the module at `path`.
std::size_t tlsBlockSize(const char* path) {
    struct Query {
        const char* path;
        std::size_t size;
    } query{path, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* q = static_cast<Query*>(data);
            if (std::strcmp(info->dlpi_name, q->path) != 0) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_TLS) q->size = info->dlpi_phdr[i].p_memsz;
            return 1;
        },
        &query);
    return query.size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dynamic TLS module>\n", argv[0]);
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto tlsAddress = reinterpret_cast<void* (*)()>(dlsym(module, "probe_tls_address"));
    auto hold = reinterpret_cast<void (*)()>(dlsym(module, "probe_hold"));
    const std::size_t size = tlsBlockSize(argv[1]);
    if (!tlsAddress || !hold || size == 0) {
        std::fprintf(stderr, "%s: no probe functions or no TLS\n", argv[1]);
        return 2;
    }

    // Blocks of the TLS block's size come one after the other, a fixed step
    // apart: allocate until the next one starts 16 bytes into a page, then
    // let glibc allocate the TLS block there.
    auto at = [](void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    std::vector<void*> filler;
    filler.reserve(1 << 16);
    filler.push_back(std::malloc(size));
    filler.push_back(std::malloc(size));
    const std::uintptr_t step = at(filler[1]) - at(filler[0]);
    while (filler.size() < filler.capacity() && (at(filler.back()) + step) % 4096 != 16)
        filler.push_back(std::malloc(size));
    const std::uintptr_t offset = at(tlsAddress()) % 4096;
    for (void* p : filler) std::free(p);

    hold();
    std::atomic<bool> holding{false};
    std::thread([&] {
        hold();
        holding = true;
        for (;;) pause();
    }).detach();
    while (!holding) std::this_thread::yield();

    std::printf("dynamic TLS block %zu bytes into its page; heap blocks held through dynamic TLS in 2 threads\n",
                static_cast<std::size_t>(offset));
    return 0;
}
