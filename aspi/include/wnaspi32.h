/* ASPI for Win32 request blocks and entry points, as published, for 64-bit Linux.
 *
 * The blocks keep the published field order and are packed; pointer-sized fields (buffer pointer,
 * post procedure) have native width. Completion notification: with SRB_EVENT_NOTIFY set, SRB_PostProc
 * carries an eventfd descriptor (cast to a pointer-sized integer) that the manager writes 1 to when
 * the request completes; the waiter resets it by reading. */
#ifndef TOVARIN_WNASPI32_H
#define TOVARIN_WNASPI32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef BYTE* LPBYTE;
typedef void* LPSRB;

#define SENSE_LEN 14 /* published default sense area */

/* Commands */
#define SC_HA_INQUIRY 0x00
#define SC_GET_DEV_TYPE 0x01
#define SC_EXEC_SCSI_CMD 0x02
#define SC_ABORT_SRB 0x03
#define SC_RESET_DEV 0x04

/* SRB_Status */
#define SS_PENDING 0x00
#define SS_COMP 0x01
#define SS_ABORTED 0x02
#define SS_ABORT_FAIL 0x03
#define SS_ERR 0x04
#define SS_INVALID_CMD 0x80
#define SS_INVALID_HA 0x81
#define SS_NO_DEVICE 0x82
#define SS_INVALID_SRB 0xE0
#define SS_FAILED_INIT 0xE4
#define SS_ASPI_IS_BUSY 0xE5
#define SS_BUFFER_TO_BIG 0xE6
#define SS_NO_ADAPTERS 0xE8

/* SRB_HaStat */
#define HASTAT_OK 0x00
#define HASTAT_SEL_TO 0x11
#define HASTAT_DO_DU 0x12
#define HASTAT_BUS_FREE 0x13
#define HASTAT_PHASE_ERR 0x14
#define HASTAT_TIMEOUT 0x09
#define HASTAT_COMMAND_TIMEOUT 0x0B

/* SRB_TargStat */
#define STATUS_GOOD 0x00
#define STATUS_CHKCOND 0x02
#define STATUS_BUSY 0x08

/* SRB_Flags. With neither SRB_DIR_IN nor SRB_DIR_OUT the direction follows the operation code;
 * with both, no data moves. */
#define SRB_DIR_SCSI 0x00
#define SRB_POSTING 0x01
#define SRB_ENABLE_RESIDUAL_COUNT 0x04
#define SRB_DIR_IN 0x08
#define SRB_DIR_OUT 0x10
#define SRB_EVENT_NOTIFY 0x40

/* Device types */
#define DTYPE_DASD 0x00
#define DTYPE_SCANNER 0x06
#define DTYPE_UNKNOWN 0x1F

#pragma pack(push, 1)

typedef struct {
    BYTE SRB_Cmd;       /* SC_HA_INQUIRY */
    BYTE SRB_Status;
    BYTE SRB_HaId;
    BYTE SRB_Flags;
    DWORD SRB_Hdr_Rsvd;
    BYTE HA_Count;      /* number of host adapters */
    BYTE HA_SCSI_ID;
    BYTE HA_ManagerId[16];
    BYTE HA_Identifier[16];
    BYTE HA_Unique[16];
    WORD HA_Rsvd1;
} SRB_HAInquiry;

typedef struct {
    BYTE SRB_Cmd;       /* SC_GET_DEV_TYPE */
    BYTE SRB_Status;
    BYTE SRB_HaId;
    BYTE SRB_Flags;
    DWORD SRB_Hdr_Rsvd;
    BYTE SRB_Target;
    BYTE SRB_Lun;
    BYTE SRB_DeviceType;
    BYTE SRB_Rsvd1;
} SRB_GDEVBlock;

typedef struct {
    BYTE SRB_Cmd;       /* SC_EXEC_SCSI_CMD */
    BYTE SRB_Status;
    BYTE SRB_HaId;
    BYTE SRB_Flags;
    DWORD SRB_Hdr_Rsvd;
    BYTE SRB_Target;
    BYTE SRB_Lun;
    WORD SRB_Rsvd1;
    DWORD SRB_BufLen;
    BYTE* SRB_BufPointer;
    BYTE SRB_SenseLen;
    BYTE SRB_CDBLen;
    BYTE SRB_HaStat;
    BYTE SRB_TargStat;
    void* SRB_PostProc;
    BYTE SRB_Rsvd2[20];
    BYTE CDBByte[16];
    BYTE SenseArea[SENSE_LEN + 2]; /* callers may lay out a larger area behind the block */
} SRB_ExecSCSICmd;

typedef struct {
    BYTE SRB_Cmd;       /* SC_ABORT_SRB */
    BYTE SRB_Status;
    BYTE SRB_HaId;
    BYTE SRB_Flags;
    DWORD SRB_Hdr_Rsvd;
    void* SRB_ToAbort;  /* an execute request still pending */
} SRB_Abort;

#pragma pack(pop)

#ifdef __cplusplus
#define TV_ASPI_ASSERT(c, m) static_assert(c, m)
#else
#define TV_ASPI_ASSERT(c, m) _Static_assert(c, m)
#endif
TV_ASPI_ASSERT(sizeof(SRB_HAInquiry) == 60, "SRB_HAInquiry layout");
TV_ASPI_ASSERT(sizeof(SRB_GDEVBlock) == 12, "SRB_GDEVBlock layout");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_Target) == 8, "SRB_Target offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_BufLen) == 12, "SRB_BufLen offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_BufPointer) == 16, "SRB_BufPointer offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_SenseLen) == 24, "SRB_SenseLen offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_CDBLen) == 25, "SRB_CDBLen offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_HaStat) == 26, "SRB_HaStat offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_TargStat) == 27, "SRB_TargStat offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_PostProc) == 28, "SRB_PostProc offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_Rsvd2) == 36, "SRB_Rsvd2 offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, CDBByte) == 56, "CDBByte offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SenseArea) == 72, "SenseArea offset");
TV_ASPI_ASSERT(offsetof(SRB_HAInquiry, HA_Count) == 8, "HA_Count offset");
TV_ASPI_ASSERT(offsetof(SRB_HAInquiry, HA_Unique) == 42, "HA_Unique offset");
TV_ASPI_ASSERT(offsetof(SRB_GDEVBlock, SRB_DeviceType) == 10, "SRB_DeviceType offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_Flags) == 3, "SRB_Flags offset");
TV_ASPI_ASSERT(offsetof(SRB_ExecSCSICmd, SRB_Lun) == 9, "SRB_Lun offset");
TV_ASPI_ASSERT(offsetof(SRB_Abort, SRB_ToAbort) == 8, "SRB_ToAbort offset");
TV_ASPI_ASSERT(sizeof(SRB_Abort) == 16, "SRB_Abort layout");
#undef TV_ASPI_ASSERT

/* Carrying an eventfd descriptor in SRB_PostProc. */
#ifdef __cplusplus
#define ASPI_EVENT_TO_POSTPROC(fd) (reinterpret_cast<void*>(static_cast<intptr_t>(fd)))
#define ASPI_POSTPROC_TO_EVENT(p) (static_cast<int>(reinterpret_cast<intptr_t>(p)))
#else
#define ASPI_EVENT_TO_POSTPROC(fd) ((void*)(intptr_t)(fd))
#define ASPI_POSTPROC_TO_EVENT(p) ((int)(intptr_t)(p))
#endif

/* Completion. SendASPI32Command returns at once with the final status, or with SS_PENDING when
 * the request completes later (every well-formed execute request when TOVARIN_ASPI_ASYNC=1;
 * malformed ones and the other request kinds always return their final status). On completion the manager
 * fills SRB_HaStat, SRB_TargStat and the sense area, then stores SRB_Status (release order; read it
 * with an acquire load), then writes to the event (SRB_EVENT_NOTIFY) or calls SRB_PostProc with the
 * block (SRB_POSTING). A short transfer completes with SS_ERR and HASTAT_DO_DU, or with SS_COMP and
 * the residual count in SRB_BufLen when SRB_ENABLE_RESIDUAL_COUNT is set. A target that never
 * completes the command leaves the request pending for ever: the manager keeps owning the block and
 * its data buffer, and the caller must neither reuse nor free them. SC_ABORT_SRB aborts a request
 * that has not started yet (it then completes with SS_ABORTED) and fails with SS_ABORT_FAIL
 * otherwise.
 *
 * Environment: TOVARIN_ASPI_ASYNC=1 completes every request from a worker thread after
 * TOVARIN_ASPI_ASYNC_DELAY_MS (default 10); TOVARIN_ASPI_TIMEOUT_MS (default 120000) is how long
 * the manager waits for a target before it treats the command as never completing. */

/* Entry points, resolved by name from libwnaspi32.so.
 * GetASPI32SupportInfo: bits 8-15 status (SS_COMP or SS_NO_ADAPTERS), bits 0-7 adapter count.
 * SendASPI32Command: returns the request's SRB_Status at the time of return (SS_PENDING when it
 * completes later). The manager reads SenseArea up to SRB_SenseLen bytes past the block's sense
 * field start: the caller's block must have room for SRB_SenseLen sense bytes. */
typedef DWORD (*GetASPI32SupportInfo_t)(void);
typedef DWORD (*SendASPI32Command_t)(LPSRB srb);

#if defined(TOVARIN_WNASPI32_BUILD)
#define TV_ASPI_API __attribute__((visibility("default")))
#else
#define TV_ASPI_API
#endif
TV_ASPI_API DWORD GetASPI32SupportInfo(void);
TV_ASPI_API DWORD SendASPI32Command(LPSRB srb);

#ifdef __cplusplus
}
#endif

#endif
