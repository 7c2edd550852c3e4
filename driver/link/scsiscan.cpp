// Still-image device file transport: device nodes in the device folder, one SCSI endpoint each,
// and the discovery that finds the scanner among them.
#include "link/commands.h"
#include "link/state.h"
#include "link/stop.h"
#include "link/trace.h"
#include "link/transport.h"

#include "platform/locations.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "scsi/open_endpoint.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::link {
namespace {

// Finds the scanner among the still-image device nodes and sends SCSI commands to it.
// DiscoverStillImageDevice runs the search that suits the OS version, then a plain probe; both
// open nodes through OpenStillImageDevice and leave the chosen one in g.ghScanner. ExecScsiScan,
// QueryScsiScanAddress and SetScsiScanTimeout work on that endpoint and fail while it is empty.
// ExecScsiScan also ties each command to the stop state, so another thread can cancel it.
EndpointOpener& opener() {
    static EndpointOpener instance;
    return instance;
}

// In fixed-format sense data, the low half of byte 2 is the sense key, and bytes 12 and 13 are the
// additional code and its qualifier. All three being zero counts as no sense.
bool senseBufferHoldsSense() {
    return (g.gSenseBuffer[2] & 0x0F) != 0 || g.gSenseBuffer[12] != 0 || g.gSenseBuffer[13] != 0;
}

// Compares the first n characters as the C library would: a shorter string ends the comparison.
bool equalPrefix(std::string_view a, std::string_view b, std::size_t n) {
    // A position past the end reads as NUL. "ab" and "abc" are therefore equal for n = 2 but
    // differ for n = 3.
    for (std::size_t i = 0; i < n; ++i) {
        const char ca = i < a.size() ? a[i] : '\0';
        const char cb = i < b.size() ? b[i] : '\0';
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
    return true;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The unsigned char casts are needed because std::tolower is undefined for negative values
    // other than EOF. Strings of different length compare unequal.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Reads a string value of at most 128 bytes (terminator included); nullopt when missing or longer.
std::optional<std::string> readText(const platform::Registry& reg, const std::string& key, std::string_view name) {
    platform::RegValue value;
    if (reg.queryValue(key, name, value, 128) != platform::RegStatus::Ok) return std::nullopt;
    if (value.type != platform::RegType::Sz && value.type != platform::RegType::ExpandSz) return std::nullopt;
    return value.text;
}

std::string numberedName(std::string_view prefix, int n) { return std::string(prefix) + std::to_string(n); }

constexpr std::string_view kScannerPrefix = "\\\\.\\Scanner";
constexpr std::string_view kSbp2Prefix = "\\\\.\\Sbp2scan";

// INQUIRY through a candidate device that is not (yet) ghScanner.
bool candidateIsScanner(std::unique_ptr<scsi::Endpoint>& candidate) {
    // Inquiry works on g.ghScanner, so the candidate takes that place for one command. The second
    // swap must run whatever the result, to restore the earlier endpoint and hand the candidate
    // back.
    std::swap(candidate, g.ghScanner);
    // Type 6 in byte 0 is the SCSI device type for scanners. It is looked at only after a
    // successful INQUIRY, so data left from another device is not judged.
    const bool ok = scsiscan::Inquiry() == 1 && g.gInquiryData[0] == 6;
    std::swap(candidate, g.ghScanner);
    return ok;
}

// Whether any image-class subkey's "CreateFileName" matches the opened name in 12 characters.
bool imageClassListsDevice(const std::string& openedName) {
    const platform::Registry reg;
    for (std::size_t i = 0;; ++i) {
        const auto sub = reg.enumSubkey(kImageClassKey, i);
        if (!sub) return false;
        const auto created = readText(reg, std::string(kImageClassKey) + "\\" + *sub, "CreateFileName");
        // The size test counts the terminator and so only rules out an empty value. The prefix
        // "\\.\Scanner" has 11 characters, so comparing 12 takes in the first digit and tells
        // Scanner1 from Scanner2.
        if (created && created->size() + 1 >= 2 && equalPrefix(*created, openedName, 12)) return true;
    }
}

bool searchNewerVersions() {
    for (int n = 0; n <= 50; ++n) {
        const std::string name = numberedName(kScannerPrefix, n);
        auto candidate = OpenStillImageDevice(name);
        if (!candidate) continue;
        // A node must both answer as a scanner and be listed in the registry. A rejected candidate
        // is released at the end of its round, before the next name is opened.
        if (candidateIsScanner(candidate) && imageClassListsDevice(name)) {
            g.ghScanner = std::move(candidate);
            return true;
        }
    }
    return false;
}

bool searchOlderVersions() {
    const platform::Registry reg;
    // Without the legacy key the search ends here, and the numbered names further down are not
    // tried either.
    if (!reg.keyExists(kLegacyImageKey)) return false;
    for (std::size_t i = 0;; ++i) {
        const auto sub = reg.enumSubkey(kLegacyImageKey, i);
        if (!sub) break;
        const std::string key = std::string(kLegacyImageKey) + "\\" + *sub;
        const auto id = readText(reg, key, "MatchingDeviceId");
        if (!id || !(equalIgnoringCase(*id, "PELVA___PELVA_q18_______0") ||
                     equalIgnoringCase(*id, "TOVARIN_TVB4WIDE________5")))
            continue;
        const auto created = readText(reg, key, "CreateFileName");
        if (!created || created->size() + 1 < 2 || !equalPrefix(*created, kScannerPrefix, kScannerPrefix.size()))
            continue;
        if (auto device = OpenStillImageDevice(*created)) {
            g.ghScanner = std::move(device);
            return true;
        }
    }
    // Reached when no registry entry led to a device that opens. Numbers run downwards, so the
    // highest one that opens is taken, with no INQUIRY sent.
    for (int n = 50; n >= 0; --n) {
        if (auto device = OpenStillImageDevice(numberedName(kScannerPrefix, n))) {
            g.ghScanner = std::move(device);
            return true;
        }
    }
    return false;
}

} // namespace

// An empty function brings back the default, scsi::openEndpoint.
void SetEndpointOpener(EndpointOpener newOpener) { opener() = std::move(newOpener); }

std::unique_ptr<scsi::Endpoint> OpenStillImageDevice(const std::string& win32Name) {
    const std::filesystem::path node = platform::resolveDeviceName(win32Name);
    if (node.empty()) return nullptr;
    // Another user could plant a node that impersonates the scanner and reads the pages.
    if (struct stat st {}; ::stat(node.c_str(), &st) == 0 && st.st_uid != ::geteuid() && st.st_uid != 0) {
        const std::string text = "Device node " + node.string() + " belongs to user " + std::to_string(st.st_uid) +
                                 ", neither this user nor root: not opened";
        DebugLog(text.c_str());
        return nullptr;
    }
    std::error_code ec;
    auto& custom = opener();
    // The error code stays local; callers learn of a failure only from a null endpoint.
    return custom ? custom(node, ec) : scsi::openEndpoint(node, ec);
}

int ExecScsiScan(std::span<const std::uint8_t> cdb, scsi::Direction direction, std::uint8_t* buffer,
                 std::uint32_t length, std::size_t* moved) {
    // Cleared before the early returns, so a command that was not sent reports 0 bytes.
    if (moved != nullptr) *moved = 0;
    if (!g.ghScanner) {
        g.gErrorCode = kErrNoScanner;
        return 0;
    }
    if (StopRequested()) {
        g.gErrorCode = kErrStopped;
        return 0;
    }
    // A null buffer gives an empty span whatever length says.
    const std::span<std::uint8_t> data(buffer, buffer != nullptr ? length : 0);
    scsi::Outcome outcome;
    {
        // While this object lives, RequestStop can cancel the endpoint. The inner block ends the
        // registration as soon as execute returns, so a later stop does not cancel an idle device.
        const WaitingOn waiting(*g.ghScanner);
        outcome = g.ghScanner->execute(cdb, direction, data);
    }
    // A command that finished well keeps its result even if a stop came in meanwhile; the next
    // call then fails at the check above.
    if (StopRequested() && !outcome.good()) {
        DebugLog("Command ended by a stop from another thread");
        g.gErrorCode = kErrStopped;
        return 0;
    }
    if (moved != nullptr) *moved = outcome.transferred;
    if (outcome.senseLength > 0) {
        const std::size_t n = std::min<std::size_t>(outcome.senseLength, kSenseLength);
        std::memcpy(g.gSenseBuffer.data(), outcome.sense.data(), n);
    }
    bool ok = outcome.good();
    // An INQUIRY (0x12) that moved any other number of bytes than kInquiryLength is treated as
    // failed despite its good status.
    if (ok && !cdb.empty() && cdb[0] == 0x12 && outcome.transferred != kInquiryLength) ok = false;
    if (ok) return 1;
    // kErrNone together with a return of 0 tells the caller that the sense data holds the reason.
    g.gErrorCode = senseBufferHoldsSense() ? kErrNone : kErrNoScanner;
    return 0;
}

int QueryScsiScanAddress() {
    if (!g.ghScanner) {
        g.gErrorCode = kErrNoScanner;
        return 0;
    }
    const scsi::Address address = g.ghScanner->address();
    g.gHaId = address.host;
    // Only the low byte is replaced: 0x0305 with target 2 becomes 0x0302.
    g.gTargetIndex = static_cast<std::int32_t>((static_cast<std::uint32_t>(g.gTargetIndex) & ~0xFFu) | address.target);
    return 1;
}

int SetScsiScanTimeout(std::uint32_t seconds) {
    // Unlike QueryScsiScanAddress, this leaves gErrorCode alone when there is no scanner.
    if (!g.ghScanner) return 0;
    g.ghScanner->setTimeout(std::chrono::seconds(seconds));
    return 1;
}

bool SearchStillImageByVersion() {
    const platform::OsVersion os = platform::currentOsVersion();
    // Versions 4.90 and 5.0 take the newer search, 4.0 and 4.10 the older one.
    if (os.major > 4 || os.minor >= 90) return searchNewerVersions();
    return searchOlderVersions();
}

// Asks for a scanner's INQUIRY answer but no registry entry, so it can find a device that
// searchNewerVersions passed over as unlisted. A scanner already held is kept.
bool ProbeStillImageFallback() {
    if (g.ghScanner) return true;
    const std::string_view prefix = platform::currentOsVersion().major < 5 ? kSbp2Prefix : kScannerPrefix;
    for (int n = 0; n < 50; ++n) {
        auto candidate = OpenStillImageDevice(numberedName(prefix, n));
        if (candidate && candidateIsScanner(candidate)) {
            g.ghScanner = std::move(candidate);
            return true;
        }
    }
    return false;
}

bool DiscoverStillImageDevice() { return SearchStillImageByVersion() || ProbeStillImageFallback(); }

} // namespace tovarin::link
