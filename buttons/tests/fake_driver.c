/* A stand-in driver library whose answers a test scripts through environment variables:
 *   FAKE_INIT_DRIVER, FAKE_INIT_SCANNER: results of successive calls, e.g. "0:164 0:164 1"
 *     (result, then the status the failure leaves; the last entry repeats; default "1").
 *   FAKE_EXTENDED: "1" makes the short ability record offer the extended one.
 *   FAKE_LOG: a file that gets one line per call, with the entry's name.
 * Built several times with FAKE_OMIT_* to leave entry points out. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#include <stdio.h>

static int gStatus;
static int gCalls[2];

static void logCall(const char* name) {
    const char* path = getenv("FAKE_LOG");
    if (path == NULL) return;
    FILE* f = fopen(path, "a");
    if (f != NULL) {
        fprintf(f, "%s\n", name);
        fclose(f);
    }
}

/* The n-th entry of a script such as "0:164 1"; the last one repeats. */
static int scripted(const char* name, int call) {
    const char* script = getenv(name);
    if (script == NULL || *script == '\0') return 1;
    const char* at = script;
    for (int i = 0; i < call; ++i) {
        const char* next = strchr(at, ' ');
        if (next == NULL) break;
        at = next + 1;
    }
    char* end = NULL;
    const int result = (int)strtol(at, &end, 10);
    gStatus = (end != NULL && *end == ':') ? (int)strtol(end + 1, NULL, 10) : 0;
    return result;
}

EXPORT int TerminateDriver(void) {
    logCall("TerminateDriver");
    return 1;
}
EXPORT int InitializeDriver(void) {
    logCall("InitializeDriver");
    return scripted("FAKE_INIT_DRIVER", gCalls[0]++);
}
#ifndef FAKE_OMIT_INIT_SCANNER
EXPORT int InitializeScanner(void) {
    logCall("InitializeScanner");
    return scripted("FAKE_INIT_SCANNER", gCalls[1]++);
}
#endif
EXPORT int GetScannerStatus(int a, int b, int c, uint8_t* code) {
    (void)a;
    (void)b;
    (void)c;
    *code = (uint8_t)gStatus;
    return 1;
}
EXPORT int GetScannerAbility(uint8_t* record) {
    logCall("GetScannerAbility");
    for (int i = 0; i < 34; ++i)
        record[i] = (uint8_t)(0x40 + i);
    const char* ext = getenv("FAKE_EXTENDED");
    record[19] = (ext != NULL && *ext == '1') ? 1 : 0;
    return 1;
}
EXPORT int GetScannerAbilityEx(uint8_t* record) {
    logCall("GetScannerAbilityEx");
    memset(record, 0, 142);
    for (int i = 0; i < 142; ++i)
        if (i < 76 || i >= 80) record[i] = (uint8_t)(0x80 + i % 64);
    return 1;
}
#ifndef FAKE_OMIT_GAMMA
EXPORT int SetGammaTable(uint8_t* table, int channel, int count) {
    (void)table;
    (void)channel;
    (void)count;
    return 1;
}
#endif
EXPORT int SetScanParameter(void* ap) {
    (void)ap;
    return 1;
}
EXPORT int ReadScan(uint8_t* status, uint8_t* buffer, uint32_t count) {
    (void)status;
    memset(buffer, 0, count);
    return 1;
}
EXPORT int StopScan(void) {
    return 1;
}
EXPORT int StartScan(void) {
    return 1;
}
EXPORT int GetADFStatus(uint8_t* status) {
    *status = 0;
    return 1;
}
EXPORT int SetPowerSaveTime(int minutes) {
    (void)minutes;
    return 1;
}
