/* Preloaded into a test's labs: dlclose fails while QVTEST_FAIL_DLCLOSE is
 * set in the environment, so a test can see the warnings of a failed unload. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

int dlclose(void* handle) {
    static int (*realDlclose)(void*) = NULL;
    if (getenv("QVTEST_FAIL_DLCLOSE") != NULL) return -1;
    if (realDlclose == NULL) realDlclose = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
    return realDlclose(handle);
}
