/* A library with thread-local storage of the general-dynamic kind, loaded
   with dlopen by dynamic_tls_probe: each thread's copy of its TLS lives in a
   block glibc allocates with malloc on the thread's first use. The TLS is a
   single object, so its address is the block's. */
#include <stdlib.h>

static __thread struct {
    void* held;
    char filler[40];
} probe_tls;

void* probe_tls_address(void) { return &probe_tls; }

/* Keeps a heap block reachable only through this thread's TLS. */
void probe_hold(void) { probe_tls.held = malloc(777); }
