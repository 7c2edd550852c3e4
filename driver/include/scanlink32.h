/* Public C interface of libscanlink32.so, the Tovarin document scanner driver library.
 *
 * Every function returns a 32-bit int: 1 for success, 0 for failure unless noted. After a failure
 * GetScannerStatus / GetScannerStatusEx report the reason. Every record passed in belongs to the
 * caller; the driver only reads or fills it during the call. One calling thread per process.
 * Multi-byte record fields are little-endian (host order).
 *
 * Export ordinals (fixed; 27-34, 42-49, 55 and 69 are unassigned):
 *    1 InitializeDriver        2 TerminateDriver        3 InitializeScanner
 *    4 ChooseSCSIScannerByID   5 GetADFStatus           6 GetScannerAbility
 *    7 ResetScanner            8 SetScanParameter       9 DoCalibration
 *   10 StartScan              11 ReadScan              12 StopScan
 *   13 DoPaperFeed            14 SetGammaTable         15 ChooseScanner
 *   16 GetEOPStatus           17 SetSpeedMode          18 GetScannerStatus
 *   19 SetPrintPortMode       20 LampOn                21 LampOff
 *   22 GetScannerAbilityEx    23 InitialButton         24 CheckPushButton
 *   25 ResetPushButton        26 ReadPushButton        35 SendRawDataControl
 *   36 InitializeNVM          37 TestNVM               38 ShadingCalibration
 *   39 GetLightStatus         40 TruncateScanLength    41 TuneScanLength
 *   50 GetEOPStatusEx         51 SlowDownScanSpeed     52 SpeedUpScanSpeed
 *   53 FlatbedTransLightSwitch 54 SetPowerSaveTime     56 GetScannerStatusEx
 *   57 ReadFlashRAMInfo       58 ReadFlashRAMData      59 WriteFlashRAMData
 *   60 SetGamma16BitTable     61 GetRawDataInfo        62 WriteNVMData
 *   63 ReadNVMData            64 LeadingSideEdge       65 SwitchStrip
 *   66 DoHousekeeping         67 SendEdgeData          68 GetBackgroundRaster
 *   70 ReadScanEx
 * On Linux the ordinals are documentation only: callers bind by name. A build of the library
 * exports only the functions it implements; the version script beside the sources lists them. */
#ifndef TOVARIN_SCANLINK32_H
#define TOVARIN_SCANLINK32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCANLINK32_API __attribute__((visibility("default")))

#pragma pack(push, 1)

/* Scan parameter record, 69 bytes; geometry in 1/300 inch. */
typedef struct AP {
    uint16_t Left;          /*  0 */
    uint16_t Top;           /*  2 */
    uint16_t Width;         /*  4 must not be 0 */
    uint16_t Length;        /*  6 must not be 0 */
    uint16_t PixelNum;      /*  8 pixels per line wanted */
    uint16_t LineNum;       /* 10 lines wanted (one page) */
    uint8_t ScanMode;       /* 12 0 bi-level, 1 halftone, 2 grey, 3 three-pass colour, 4 one-pass colour */
    uint8_t ScanMethod;     /* 13 0 flatbed, 1 feeder front, 2 transparency, 4 duplex, 5 rear only, 6 feeder */
    uint8_t BitsPerPixel;   /* 14 1, 4, 8, 16, 24, 48 */
    uint8_t ScanSpeed;      /* 15 1-5 */
    int8_t Contrast;        /* 16 */
    int8_t Brightness;      /* 17 */
    uint8_t HTPatternNo;    /* 18 1-based, 0 = first */
    uint8_t Highlight;      /* 19 */
    uint8_t Shadow;         /* 20 */
    uint8_t ColorFilter;    /* 21 0 default, 1, 2, 3 */
    uint8_t Invert;         /* 22 */
    uint8_t Reserved23;     /* 23 */
    uint16_t ExtScanParam;  /* 24 flag word (bit 15 long form, 14 prescan, 13, 12 old resolutions, 7, 5 copy mode) */
    uint16_t RExposure;     /* 26 */
    uint16_t GExposure;     /* 28 */
    uint16_t BExposure;     /* 30 */
    uint16_t XResolution;   /* 32 dpi */
    uint16_t YResolution;   /* 34 dpi */
    uint8_t Unused36[27];   /* 36-62 not used by the driver */
    uint16_t wPaperLength;  /* 63 unaligned */
    uint8_t Unused65[4];    /* 65-68 not used by the driver */
} AP;

/* Short capability record, 34 bytes, filled by GetScannerAbility. */
typedef struct AbilityRecord {
    char ShortModelName[8];     /*  0 */
    char FirmwareRevision[4];   /*  8 not terminated */
    uint16_t BaseResolution;    /* 12 dpi */
    uint16_t XResolution;       /* 14 */
    uint16_t YResolution;       /* 16 */
    uint8_t Marker;             /* 18 always 0xAD */
    uint8_t ExtendedAvailable;  /* 19 1 when GetScannerAbilityEx is worth calling */
    uint8_t ImageTypes;         /* 20 */
    uint8_t Features;           /* 21 bit 5 feeder, bit 2 */
    uint16_t FlatbedWidth;      /* 22 1/300 inch */
    uint16_t FlatbedLength;     /* 24 */
    uint16_t FeederWidth;       /* 26 */
    uint16_t FeederLength;      /* 28 */
    uint8_t Reserved30;         /* 30 not written */
    uint8_t HalftoneCount;      /* 31 */
    uint8_t HostGammaA;         /* 32 */
    uint8_t HostGammaB;         /* 33 */
} AbilityRecord;

/* Extended capability record, 142 bytes, cleared and filled by GetScannerAbilityEx. */
typedef struct AbilityRecordEx {
    char Vendor[12];             /*   0 8 characters, NUL at 8 */
    char Product[20];            /*  12 16 characters, NUL at 28 */
    char FirmwareRevision[8];    /*  32 4 characters */
    char InterfaceName[12];      /*  40 "SCSI" */
    char DeviceNumber[8];        /*  52 SCSI target id in decimal */
    uint8_t HalftonePatterns[8]; /*  60 */
    uint32_t AbilityFlags1;      /*  68 */
    uint32_t AbilityFlags3;      /*  72 */
    uint8_t Reserved76[4];       /*  76 */
    uint16_t FlatbedWidth;       /*  80 1/300 inch */
    uint16_t FlatbedLength;      /*  82 */
    uint16_t FeederWidth;        /*  84 */
    uint16_t FeederLength;       /*  86 */
    uint16_t BaseResolution;     /*  88 */
    uint16_t Resolution1X;       /*  90 */
    uint16_t Resolution1Y;       /*  92 */
    uint16_t Resolution2X;       /*  94 */
    uint16_t Resolution2Y;       /*  96 */
    uint16_t ImageTypes;         /*  98 low byte */
    uint16_t Features;           /* 100 */
    uint8_t Reserved102[2];      /* 102 */
    uint8_t BitDepths;           /* 104 */
    uint8_t InquiryByte61;       /* 105 */
    uint8_t HalftoneCount;       /* 106 */
    uint8_t HalftoneExtra;       /* 107 */
    uint8_t GranularityBiLevel;  /* 108 pixels a line's pixel count must be a multiple of */
    uint8_t GranularityGrey;     /* 109 */
    uint8_t GranularityColour;   /* 110 */
    uint8_t GranularityBiLevel1; /* 111 */
    uint8_t GranularityBiLevel2; /* 112 */
    uint8_t InquiryByte56;       /* 113 */
    uint32_t AbilityFlags2;      /* 114 */
    uint32_t AbilityFlags4;      /* 118 */
    uint8_t Reserved122[20];     /* 122 */
} AbilityRecordEx;

/* Extended read record for ReadScanEx. Field order as on 32-bit Windows; on 64-bit Linux the buffer
 * pointer is 8 bytes wide, so the record is 20 bytes: Buffer 0, BytesWanted 8, Lines 12, Bytes 16
 * (16 bytes with offsets 0, 4, 8, 12 where pointers are 4 bytes). */
typedef struct ReadScanRecord {
    uint8_t* Buffer;      /* caller's buffer */
    uint32_t BytesWanted; /* in */
    uint32_t Lines;       /* out: lines of real image data among those returned */
    uint32_t Bytes;       /* out: Lines x the caller's bytes per line */
} ReadScanRecord;

/* Non-volatile memory record, 128 bytes, host order (the scanner keeps it big-endian). */
typedef struct NVMRecord {
    uint32_t Field32[4];   /*   0 four 32-bit fields */
    uint16_t Field16[14];  /*  16 FBLeading, FBLeftSide, ADF_Leading, ADF_Side, ADF_ReverseLeading,
                                  ADF_ReverseSide (16-26), month 28, day 30, year 32, further words */
    uint8_t Byte44;        /*  44 */
    uint8_t Byte45;        /*  45 */
    uint8_t Block46[24];   /*  46 copied without conversion */
    uint16_t Field70;      /*  70 */
    uint8_t Byte72;        /*  72 */
    uint32_t Field73;      /*  73 unaligned */
    uint32_t Field77;      /*  77 unaligned */
    uint32_t Field81;      /*  81 unaligned */
    uint8_t Unused85[43];  /*  85-127 written as 0 */
} NVMRecord;

/* Edge record, 32 bytes: distances in 1/2540 inch (LeadingSideEdge) or pixels (SendEdgeData). */
typedef struct EdgeRecord {
    int16_t FBLeading;          /*  0 */
    int16_t FBLeftSide;         /*  2 */
    int16_t ADF_Leading;        /*  4 */
    int16_t ADF_ReverseLeading; /*  6 */
    int16_t ADF_Side;           /*  8 */
    int16_t ADF_ReverseSide;    /* 10 */
    uint8_t Extra[20];          /* 12 sent unchanged by LeadingSideEdge */
} EdgeRecord;

#pragma pack(pop)

#ifdef __cplusplus
#define SCANLINK32_ASSERT(c, m) static_assert(c, m)
#else
#define SCANLINK32_ASSERT(c, m) _Static_assert(c, m)
#endif
SCANLINK32_ASSERT(sizeof(AP) == 69, "AP is 69 bytes");
SCANLINK32_ASSERT(offsetof(AP, ScanMode) == 12, "AP.ScanMode");
SCANLINK32_ASSERT(offsetof(AP, ExtScanParam) == 24, "AP.ExtScanParam");
SCANLINK32_ASSERT(offsetof(AP, RExposure) == 26, "AP.RExposure");
SCANLINK32_ASSERT(offsetof(AP, XResolution) == 32, "AP.XResolution");
SCANLINK32_ASSERT(offsetof(AP, wPaperLength) == 63, "AP.wPaperLength");
SCANLINK32_ASSERT(sizeof(AbilityRecord) == 34, "AbilityRecord is 34 bytes");
SCANLINK32_ASSERT(offsetof(AbilityRecord, BaseResolution) == 12, "AbilityRecord.BaseResolution");
SCANLINK32_ASSERT(offsetof(AbilityRecord, Marker) == 18, "AbilityRecord.Marker");
SCANLINK32_ASSERT(offsetof(AbilityRecord, FlatbedWidth) == 22, "AbilityRecord.FlatbedWidth");
SCANLINK32_ASSERT(offsetof(AbilityRecord, HalftoneCount) == 31, "AbilityRecord.HalftoneCount");
SCANLINK32_ASSERT(sizeof(AbilityRecordEx) == 142, "AbilityRecordEx is 142 bytes");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, Product) == 12, "AbilityRecordEx.Product");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, FirmwareRevision) == 32, "AbilityRecordEx.FirmwareRevision");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, InterfaceName) == 40, "AbilityRecordEx.InterfaceName");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, DeviceNumber) == 52, "AbilityRecordEx.DeviceNumber");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, HalftonePatterns) == 60, "AbilityRecordEx.HalftonePatterns");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, AbilityFlags1) == 68, "AbilityRecordEx.AbilityFlags1");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, AbilityFlags3) == 72, "AbilityRecordEx.AbilityFlags3");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, FlatbedWidth) == 80, "AbilityRecordEx.FlatbedWidth");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, BaseResolution) == 88, "AbilityRecordEx.BaseResolution");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, ImageTypes) == 98, "AbilityRecordEx.ImageTypes");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, Features) == 100, "AbilityRecordEx.Features");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, BitDepths) == 104, "AbilityRecordEx.BitDepths");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, InquiryByte56) == 113, "AbilityRecordEx.InquiryByte56");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, AbilityFlags2) == 114, "AbilityRecordEx.AbilityFlags2");
SCANLINK32_ASSERT(offsetof(AbilityRecordEx, AbilityFlags4) == 118, "AbilityRecordEx.AbilityFlags4");
SCANLINK32_ASSERT(offsetof(ReadScanRecord, BytesWanted) == sizeof(void*), "ReadScanRecord.BytesWanted");
SCANLINK32_ASSERT(offsetof(ReadScanRecord, Lines) == sizeof(void*) + 4, "ReadScanRecord.Lines");
SCANLINK32_ASSERT(offsetof(ReadScanRecord, Bytes) == sizeof(void*) + 8, "ReadScanRecord.Bytes");
SCANLINK32_ASSERT(sizeof(ReadScanRecord) == sizeof(void*) + 12, "ReadScanRecord size");
SCANLINK32_ASSERT(sizeof(NVMRecord) == 128, "NVMRecord is 128 bytes");
SCANLINK32_ASSERT(offsetof(NVMRecord, Field16) == 16, "NVMRecord.Field16");
SCANLINK32_ASSERT(offsetof(NVMRecord, Byte44) == 44, "NVMRecord.Byte44");
SCANLINK32_ASSERT(offsetof(NVMRecord, Block46) == 46, "NVMRecord.Block46");
SCANLINK32_ASSERT(offsetof(NVMRecord, Field70) == 70, "NVMRecord.Field70");
SCANLINK32_ASSERT(offsetof(NVMRecord, Field73) == 73, "NVMRecord.Field73");
SCANLINK32_ASSERT(offsetof(NVMRecord, Field81) == 81, "NVMRecord.Field81");
SCANLINK32_ASSERT(sizeof(EdgeRecord) == 32, "EdgeRecord is 32 bytes");
SCANLINK32_ASSERT(offsetof(EdgeRecord, ADF_ReverseSide) == 10, "EdgeRecord.ADF_ReverseSide");
#undef SCANLINK32_ASSERT

/* --- Frame and lifecycle ------------------------------------------------------------------- */

/* Picks the transport (still-image device, else the ASPI manager) and prepares the driver state.
 * May return 1 with status 129 when an already loaded ASPI manager is reused. */
SCANLINK32_API int InitializeDriver(void);
/* Forgets the SCSI address; the device stays open. 0 only when the lock cannot be taken. */
SCANLINK32_API int TerminateDriver(void);
/* Finds the scanner (or checks the chosen address) and accepts it by its INQUIRY data. */
SCANLINK32_API int InitializeScanner(void);
/* Forces the ASPI transport and a fixed address (low byte of each argument; target sign-extended). */
SCANLINK32_API int ChooseSCSIScannerByID(int adapter, int target);
/* Fills the first 26 bytes of `record` with defaults (8.5 x 11 inch bi-level); never touches the device. */
SCANLINK32_API int ResetScanner(AP* record);
/* Always fails after showing "Unable to display dialog" through the host's message sink. */
SCANLINK32_API int ChooseScanner(int ignored);

/* --- Scan engine --------------------------------------------------------------------------- */

SCANLINK32_API int GetADFStatus(uint8_t* status);
SCANLINK32_API int GetScannerAbility(AbilityRecord* record);
SCANLINK32_API int GetScannerAbilityEx(AbilityRecordEx* record);
SCANLINK32_API int SetScanParameter(AP* record);
SCANLINK32_API int StartScan(void);
/* Fills `buffer` with `count` bytes; sets *status to 0 when all were delivered. Image data that
 * the scanner sends short is a failure (status 186), never a page with a hole. */
SCANLINK32_API int ReadScan(uint8_t* status, uint8_t* buffer, uint32_t count);
SCANLINK32_API int ReadScanEx(ReadScanRecord* record);
/* Ends the page (after a duplex front page: marks the rear page pending). Called from another
 * thread while a scan runs, it only asks that scan to stop and returns 1 at once: the scan's
 * thread sees its waiting or next call fail with status 188 and then calls StopScan itself. */
SCANLINK32_API int StopScan(void);
/* `table`: 256 bytes for `channel`; `count` is not used. */
SCANLINK32_API int SetGammaTable(uint8_t* table, int channel, int count);
SCANLINK32_API int SetGamma16BitTable(uint16_t* table, int channel, int count);

/* --- Device services ----------------------------------------------------------------------- */

SCANLINK32_API int DoCalibration(int mode, int ignored1, int ignored2);
SCANLINK32_API int ShadingCalibration(int value);
SCANLINK32_API int SendRawDataControl(uint8_t* record33);
SCANLINK32_API int GetRawDataInfo(uint8_t* result40);
SCANLINK32_API int InitializeNVM(uint8_t* data);
SCANLINK32_API int TestNVM(void);
SCANLINK32_API int ReadNVMData(NVMRecord* record);
SCANLINK32_API int WriteNVMData(NVMRecord* record);
SCANLINK32_API int ReadFlashRAMInfo(uint8_t* info40);
SCANLINK32_API int ReadFlashRAMData(uint8_t* buffer, uint32_t count, int flashDataType);
SCANLINK32_API int WriteFlashRAMData(uint8_t* buffer, uint32_t count, int flashDataType);
SCANLINK32_API int GetEOPStatus(void);
SCANLINK32_API int GetEOPStatusEx(uint8_t* status);
SCANLINK32_API int SetSpeedMode(int mode);
/* Reports the last failure as one code byte; the three ints are ignored. */
SCANLINK32_API int GetScannerStatus(int ignored1, int ignored2, int ignored3, uint8_t* code);
SCANLINK32_API int GetScannerStatusEx(int ignored1, int ignored2, int ignored3, uint32_t* code);
SCANLINK32_API int SetPrintPortMode(int ignored);
SCANLINK32_API int LampOn(void);
SCANLINK32_API int LampOff(void);
SCANLINK32_API int GetLightStatus(uint8_t* status);
SCANLINK32_API int InitialButton(uint8_t* buttonRecord8);
SCANLINK32_API int CheckPushButton(uint16_t* value);
SCANLINK32_API int ResetPushButton(void);
SCANLINK32_API int ReadPushButton(uint8_t* state16);
SCANLINK32_API int SlowDownScanSpeed(void);
SCANLINK32_API int SpeedUpScanSpeed(void);
SCANLINK32_API int FlatbedTransLightSwitch(int ignored);
SCANLINK32_API int SetPowerSaveTime(int minutes);
SCANLINK32_API int DoPaperFeed(void);
SCANLINK32_API int TruncateScanLength(int amount);
SCANLINK32_API int TuneScanLength(int selector, int value, int type);
SCANLINK32_API int LeadingSideEdge(EdgeRecord* record, int ignored);
SCANLINK32_API int SwitchStrip(int strip);
SCANLINK32_API int DoHousekeeping(int value);
SCANLINK32_API int SendEdgeData(EdgeRecord* record, int side);
SCANLINK32_API int GetBackgroundRaster(uint8_t* buffer, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
