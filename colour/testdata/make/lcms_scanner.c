/*
 * Builds an RGB input profile with Little CMS and saves it to the path in the second argument.
 * Device values pass through one curve per channel, a grid with as many points per axis as the
 * first argument says, and straight output curves. The grid nodes come from the library's own sRGB
 * to Lab transform, which main must create before sampling starts.
 */
#include <lcms2.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
static cmsHTRANSFORM toLab;
// Runs once per grid node, 729 times for 9 points; returning FALSE would stop the sampling.
static cmsInt32Number sampler(const cmsUInt16Number In[], cmsUInt16Number Out[], void* c) {
    (void)c; cmsDoTransform(toLab, In, Out, 1); return TRUE;
}
int main(int argc, char** argv) {
    int grid = atoi(argv[1]);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab2Profile(NULL);
    toLab = cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_LabV2_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(NULL);
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigInputClass);
    cmsSetColorSpace(p, cmsSigRgbData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(NULL, 3, 3);
    cmsToneCurve* in[3];
    // Exponents 1.0, 1.1 and 1.2 make the channels differ. Adding 0.5 rounds, and the last entry,
    // 65535.5, still truncates to 65535.
    for (int i = 0; i < 3; ++i) { cmsUInt16Number t[256]; for (int k = 0; k < 256; ++k) t[k] = (cmsUInt16Number)(pow(k / 255.0, 1.0 + 0.1 * i) * 65535 + 0.5); in[i] = cmsBuildTabulatedToneCurve16(NULL, 256, t); }
    cmsToneCurve* out[3];
    for (int i = 0; i < 3; ++i) { cmsUInt16Number t[2] = {0, 65535}; out[i] = cmsBuildTabulatedToneCurve16(NULL, 2, t); }
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(NULL, 3, in));
    cmsStage* clut = cmsStageAllocCLut16bit(NULL, grid, 3, 3, NULL);
    cmsStageSampleCLut16bit(clut, sampler, NULL, 0);
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(NULL, 3, out));
    // A third argument "lut8" stores the table in the 8-bit LUT type.
    if (argc > 3 && strcmp(argv[3], "lut8") == 0) cmsPipelineSetSaveAs8bitsFlag(lut, TRUE);
    // The tag keeps a copy, so the stages and the 8-bit flag must be set before this.
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsMLU* mlu = cmsMLUalloc(NULL, 1);
    char desc[64]; snprintf(desc, sizeof desc, "Little CMS %s scanner, %d points", argc > 3 ? argv[3] : "lut16", grid);
    cmsMLUsetASCII(mlu, "en", "US", desc);
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsMLU* cprt = cmsMLUalloc(NULL, 1);
    cmsMLUsetASCII(cprt, "en", "US", "No copyright, use freely");
    cmsWriteTag(p, cmsSigCopyrightTag, cprt);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsSaveProfileToFile(p, argv[2]);
    return 0;
}
