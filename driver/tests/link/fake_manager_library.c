/* A broken ASPI manager library for the loading tests. Built twice: without SendASPI32Command
 * (an entry point is missing), and with both entry points reporting "no adapters". */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT uint32_t GetASPI32SupportInfo(void) { return 0xE800u; }

#ifdef WITH_SEND
EXPORT uint32_t SendASPI32Command(void* srb) {
    (void)srb;
    return 0;
}
#endif
