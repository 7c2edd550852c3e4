/* Loads libscanlink32.so by path and finds the scanner through its exports, as a front end would.
 *
 *   scanlink_probe LIBRARY
 * Prints one line "InitializeDriver=R InitializeScanner=R ResetScanner=R Width=W Length=L ms=T"
 * (T: milliseconds InitializeDriver took) and exits 0 when all three calls returned 1. */
#include "scanlink32.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

typedef int (*VoidCall)(void);
typedef int (*ResetCall)(AP*);

static long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: scanlink_probe LIBRARY\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    VoidCall initializeDriver;
    VoidCall initializeScanner;
    ResetCall resetScanner;
    *(void**)&initializeDriver = dlsym(library, "InitializeDriver");
    *(void**)&initializeScanner = dlsym(library, "InitializeScanner");
    *(void**)&resetScanner = dlsym(library, "ResetScanner");
    if (initializeDriver == NULL || initializeScanner == NULL || resetScanner == NULL) {
        fprintf(stderr, "missing export\n");
        return 2;
    }
    const long start = nowMs();
    const int driver = initializeDriver();
    const long took = nowMs() - start;
    const int scanner = driver == 1 ? initializeScanner() : 0;
    AP record;
    memset(&record, 0, sizeof record);
    const int reset = resetScanner(&record);
    printf("InitializeDriver=%d InitializeScanner=%d ResetScanner=%d Width=%u Length=%u ms=%ld\n", driver, scanner,
           reset, (unsigned)record.Width, (unsigned)record.Length, took);
    fflush(stdout);
    dlclose(library);
    return driver == 1 && scanner == 1 && reset == 1 ? 0 : 1;
}
