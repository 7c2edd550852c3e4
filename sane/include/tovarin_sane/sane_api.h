/* The scanner access interface of version 1 of the public scanner access standard, declared from
 * its published text: the types, constants and the fourteen entry points a backend provides.
 * Kept with the backend so that building it needs nothing of any other backend package. */
#ifndef TOVARIN_SANE_API_H
#define TOVARIN_SANE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SANE_CURRENT_MAJOR 1
#define SANE_CURRENT_MINOR 0
/* Each part is masked before it is shifted, so an oversized minor or build loses its high bits and
   cannot spill into its neighbour. Version 1, 0, 0 packs to 0x01000000. */
#define SANE_VERSION_CODE(major, minor, build) ((((major) & 0xff) << 24) | (((minor) & 0xff) << 16) | ((build) & 0xffff))
#define SANE_VERSION_MAJOR(code) (((code) >> 24) & 0xff)
#define SANE_VERSION_MINOR(code) (((code) >> 16) & 0xff)
#define SANE_VERSION_BUILD(code) ((code) & 0xffff)

#define SANE_FALSE 0
#define SANE_TRUE 1

typedef unsigned char SANE_Byte;
typedef int SANE_Word;
/* A plain int, so other values than 0 and 1 can arrive; sane_tovarin_set_io_mode refuses them. */
typedef SANE_Word SANE_Bool;
typedef SANE_Word SANE_Int;
typedef char SANE_Char;
typedef SANE_Char* SANE_String;
typedef const SANE_Char* SANE_String_Const;
/* This backend hands out the address of its open session and only compares a returned handle with
   it, so a stale or foreign pointer is not dereferenced. */
typedef void* SANE_Handle;
typedef SANE_Word SANE_Fixed;

#define SANE_FIXED_SCALE_SHIFT 16
/* The cast cuts toward zero: 1.5 becomes 98304 exactly, but 0.1 becomes 6553 and reads back
   slightly low. The value must stay below 32768 in size to fit the word. */
#define SANE_FIX(v) ((SANE_Word)((v) * (1 << SANE_FIXED_SCALE_SHIFT)))
#define SANE_UNFIX(v) ((double)(v) / (1 << SANE_FIXED_SCALE_SHIFT))

/* The numbers follow from position and are shared with separately built frontends, so inserting or
   reordering entries would change what they read. */
typedef enum {
    SANE_STATUS_GOOD = 0,
    SANE_STATUS_UNSUPPORTED,
    SANE_STATUS_CANCELLED,
    SANE_STATUS_DEVICE_BUSY,
    SANE_STATUS_INVAL,
    SANE_STATUS_EOF,
    SANE_STATUS_JAMMED,
    SANE_STATUS_NO_DOCS,
    SANE_STATUS_COVER_OPEN,
    SANE_STATUS_IO_ERROR,
    SANE_STATUS_NO_MEM,
    SANE_STATUS_ACCESS_DENIED
} SANE_Status;

typedef enum {
    SANE_TYPE_BOOL = 0,
    SANE_TYPE_INT,
    SANE_TYPE_FIXED,
    SANE_TYPE_STRING,
    SANE_TYPE_BUTTON,
    SANE_TYPE_GROUP
} SANE_Value_Type;

typedef enum {
    SANE_UNIT_NONE = 0,
    SANE_UNIT_PIXEL,
    SANE_UNIT_BIT,
    SANE_UNIT_MM,
    SANE_UNIT_DPI,
    SANE_UNIT_PERCENT,
    SANE_UNIT_MICROSECOND
} SANE_Unit;

/* The strings are borrowed: this backend points them into its own device entries, which a later
   listing may rebuild and sane_exit destroys. */
typedef struct {
    SANE_String_Const name;
    SANE_String_Const vendor;
    SANE_String_Const model;
    SANE_String_Const type;
} SANE_Device;

#define SANE_CAP_SOFT_SELECT (1 << 0)
#define SANE_CAP_HARD_SELECT (1 << 1)
#define SANE_CAP_SOFT_DETECT (1 << 2)
#define SANE_CAP_EMULATED (1 << 3)
#define SANE_CAP_AUTOMATIC (1 << 4)
#define SANE_CAP_INACTIVE (1 << 5)
#define SANE_CAP_ADVANCED (1 << 6)

/* Independent of the settable test below: capability 37 (32 + 4 + 1) is settable yet inactive, so
   a caller needs both. */
#define SANE_OPTION_IS_ACTIVE(cap) (((cap) & SANE_CAP_INACTIVE) == 0)
#define SANE_OPTION_IS_SETTABLE(cap) (((cap) & SANE_CAP_SOFT_SELECT) != 0)

#define SANE_INFO_INEXACT (1 << 0)
#define SANE_INFO_RELOAD_OPTIONS (1 << 1)
#define SANE_INFO_RELOAD_PARAMS (1 << 2)

typedef enum {
    SANE_CONSTRAINT_NONE = 0,
    SANE_CONSTRAINT_RANGE,
    SANE_CONSTRAINT_WORD_LIST,
    SANE_CONSTRAINT_STRING_LIST
} SANE_Constraint_Type;

/* For a fixed-point option these are scaled words: a step of 0.5 is stored as 32768. */
typedef struct {
    SANE_Word min;
    SANE_Word max;
    SANE_Word quant;
} SANE_Range;

typedef struct {
    SANE_String_Const name;
    SANE_String_Const title;
    SANE_String_Const desc;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int size;
    SANE_Int cap;
    SANE_Constraint_Type constraint_type;
    /* constraint_type tells which pointer is valid. A word list of three values takes four words,
       such as {3, 100, 200, 300}. */
    union {
        const SANE_String_Const* string_list; /* NULL-terminated */
        const SANE_Word* word_list;            /* first element is the list length */
        const SANE_Range* range;
    } constraint;
} SANE_Option_Descriptor;

typedef enum {
    SANE_ACTION_GET_VALUE = 0,
    SANE_ACTION_SET_VALUE,
    SANE_ACTION_SET_AUTO
} SANE_Action;

typedef enum {
    SANE_FRAME_GRAY = 0,
    SANE_FRAME_RGB,
    SANE_FRAME_RED,
    SANE_FRAME_GREEN,
    SANE_FRAME_BLUE
} SANE_Frame;

typedef struct {
    SANE_Frame format;
    SANE_Bool last_frame;
    /* Not simply pixels times depth: ten one-bit pixels need two bytes. */
    SANE_Int bytes_per_line;
    SANE_Int pixels_per_line;
    SANE_Int lines;
    SANE_Int depth;
} SANE_Parameters;

#define SANE_MAX_USERNAME_LEN 128
#define SANE_MAX_PASSWORD_LEN 128

/* No buffer sizes are passed, so both sides must rely on the two limits above. */
typedef void (*SANE_Auth_Callback)(SANE_String_Const resource, SANE_Char* username, SANE_Char* password);

/* The entry points. A backend exports them as sane_<backend>_<name> for a loader that holds many
 * backends, and may export them under these plain names as well for loading it directly. */
SANE_Status sane_init(SANE_Int* version_code, SANE_Auth_Callback authorize);
void sane_exit(void);
/* The result is a null-terminated array that stays the backend's property. */
SANE_Status sane_get_devices(const SANE_Device*** device_list, SANE_Bool local_only);
/* Here a null or empty name accepts the scanner the driver finds, and a second open answers busy. */
SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle* handle);
void sane_close(SANE_Handle handle);
const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle handle, SANE_Int option);
SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                SANE_Int* info);
SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters* params);
SANE_Status sane_start(SANE_Handle handle);
/* The backend zeroes length before checking the handle, so a refused call reports no data. */
SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length);
/* May run in a signal handler, so the implementation takes no lock and reads the open session from
   an atomic pointer. */
void sane_cancel(SANE_Handle handle);
SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int* fd);
SANE_String_Const sane_strstatus(SANE_Status status);

#ifdef __cplusplus
}
#endif

#endif
