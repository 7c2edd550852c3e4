/* colorfit: colour correction of RGB scan data in place, from an ICC scanner profile or a 33x33x33 table file. */
#ifndef COLORFIT_H
#define COLORFIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(COLORFIT_BUILDING)
#define COLORFIT_API __attribute__((visibility("default")))
#else
#define COLORFIT_API
#endif

/* Engine status codes. */
#define COLORFIT_STATUS_READY 13 /* a transform is ready */
#define COLORFIT_STATUS_NONE 14  /* no transform */

/* Data types of the profile path. */
#define COLORFIT_DATA_8BIT 0  /* three bytes per pixel */
#define COLORFIT_DATA_16BIT 1 /* three 16-bit values per pixel, host byte order */

/* All state is process-wide and unlocked: call from one thread at a time. The library never keeps a
 * caller's pointer beyond the call. */

/* Loads a table file (any path containing ".dat") or else a profile into the engine (8-bit data).
 * byteOrder 1: pixels are R,G,B in memory, otherwise B,G,R. gamma is the gamma times 100; 0 or below is
 * refused. Returns 1 when something was loaded, 0 otherwise. */
COLORFIT_API int32_t Load_3DLut_Tetra(const char* path, int32_t byteOrder, int32_t gamma);

/* Converts byteCount bytes in place by what Load_3DLut_Tetra loaded. Returns 1 after a table conversion,
 * 0 after a profile conversion, byteCount when the engine has no transform, 0xFFFFFFFF when nothing is
 * loaded. */
COLORFIT_API uint32_t ColorMatch_Tetra(uint8_t* pixels, uint32_t byteCount);

/* Loads a profile (by path) into the engine. secondProfile names the output space: "sRGB" (any letter case)
 * or the path of an RGB display profile with matrix and tone curves gives a conversion that follows the ICC
 * encodings into that space (lut16 and lut8 tables, Lab or XYZ connection space); any other name, "NULL" or
 * none keeps the historical arithmetic, whose output is linear RGB. reserved is not read. Returns the
 * status. */
COLORFIT_API int32_t TV_Icc_SetProfile(const char* profile, const char* secondProfile, int32_t intent,
                                       int32_t dataType, int32_t reserved);

/* Chooses the rendering intent and data type of the loaded profile and rebuilds. Returns the status. */
COLORFIT_API int32_t TV_Icc_SetIntent(int32_t intent, int32_t dataType, int32_t reserved);

/* Shifts lightness, chroma and hue (whole units count) and replaces the output curves with three byte
 * curves of count entries (the curves are read during the call; any null curve leaves the output curves as
 * they are). Returns the status. */
COLORFIT_API int32_t TV_Icc_Adjust(double dL, double dC, double dH, const uint8_t* curve0, const uint8_t* curve1,
                                   const uint8_t* curve2, int32_t count);

/* -1 when no transform is ready, otherwise 1. The argument is not read. */
COLORFIT_API int32_t TV_Icc_Initial(int32_t unused);

/* Converts pixelCount pixels in place. Returns -1 when no transform is ready, otherwise 0. */
COLORFIT_API int32_t TV_Icc_Convert2(void* pixels, const void* unused, int32_t pixelCount);

/* -1 when no transform is ready, otherwise 0; converts nothing. */
COLORFIT_API int32_t TV_Icc_Convert(void);

/* The status; converts nothing. */
COLORFIT_API int32_t TV_Icc_ConvertFile(void);

/* Releases the engine's working buffer. Returns 1. */
COLORFIT_API int32_t TV_Icc_DeleteWorkingBuf(void);

#ifdef __cplusplus
}
#endif

#endif
