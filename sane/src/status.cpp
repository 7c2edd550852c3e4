// Driver status codes as statuses of the scanner access interface.
#include "status.h"

namespace tovarin::sane {

SANE_Status statusFromDriver(std::uint32_t code, bool feeder)
{
    switch (code) {
    case 0:
        return SANE_STATUS_GOOD;
    case 101:
        // "Not ready" covers an empty feeder, an open cover and a unit still becoming ready; the
        // driver does not tell them apart, so the source decides the likelier one.
        return feeder ? SANE_STATUS_NO_DOCS : SANE_STATUS_DEVICE_BUSY;
    case 103:
        return SANE_STATUS_JAMMED;
    case 127:
        return SANE_STATUS_NO_MEM;
    case 162: // the access lock is held by another program
    case 164: // the lamp is still warming up
        return SANE_STATUS_DEVICE_BUSY;
    default:
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status statusFromReadFailure(std::uint32_t code)
{
    const SANE_Status s = statusFromDriver(code, true);
    if (s == SANE_STATUS_NO_DOCS || s == SANE_STATUS_DEVICE_BUSY || s == SANE_STATUS_GOOD)
        return SANE_STATUS_IO_ERROR;
    return s;
}

const char* statusText(SANE_Status status)
{
    switch (status) {
    case SANE_STATUS_GOOD:
        return "Success";
    case SANE_STATUS_UNSUPPORTED:
        return "Operation not supported";
    case SANE_STATUS_CANCELLED:
        return "Operation was cancelled";
    case SANE_STATUS_DEVICE_BUSY:
        return "Device busy";
    case SANE_STATUS_INVAL:
        return "Invalid argument";
    case SANE_STATUS_EOF:
        return "End of file reached";
    case SANE_STATUS_JAMMED:
        return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS:
        return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN:
        return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR:
        return "Error during device I/O";
    case SANE_STATUS_NO_MEM:
        return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED:
        return "Access to resource has been denied";
    }
    return "Unknown status";
}

} // namespace tovarin::sane
