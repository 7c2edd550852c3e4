// SG_IO request building and result reading, through an injected ioctl.
#include "scsi/sg_endpoint.h"

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <vector>

namespace tovarin::scsi {
namespace {

// Plays the kernel: answers the version and address queries and records/answers SG_IO.
struct FakeSg {
    // This default passes the version check in SgEndpoint::create. A negative value makes the
    // query itself fail with ENOTTY, as on a node that does not know the ioctl.
    int version = 30536;
    int hostNo = 3, scsiId = 5, lun = 0;
    // The failure comes after the request has been recorded, and it leaves the result fields of
    // the header untouched.
    int ioErrno = 0;                // non-zero: SG_IO fails with it
    sg_io_hdr_t seen{};
    std::vector<std::uint8_t> seenCdb;
    // Filled into the header on return.
    unsigned char status = 0;
    unsigned short hostStatus = 0, driverStatus = 0;
    int resid = 0;
    std::vector<std::uint8_t> sense;
    std::vector<std::uint8_t> dataIn;

    // The returned function holds a pointer to this object, so the FakeSg must outlive the
    // endpoint and stay where it is. The tests declare it before the endpoint, which is therefore
    // destroyed first.
    IoctlFunction fn() {
        return [this](int, unsigned long request, void* arg) -> int {
            if (request == SG_GET_VERSION_NUM) {
                if (version < 0) { errno = ENOTTY; return -1; }
                *static_cast<int*>(arg) = version;
                return 0;
            }
            if (request == SG_GET_SCSI_ID) {
                auto* id = static_cast<sg_scsi_id*>(arg);
                id->host_no = hostNo;
                id->scsi_id = scsiId;
                id->lun = lun;
                return 0;
            }
            if (request != SG_IO) { errno = EINVAL; return -1; }
            auto* hdr = static_cast<sg_io_hdr_t*>(arg);
            // The copy is taken before any result is written, so it shows the request as it was
            // sent. The command bytes are copied separately, because cmdp need only be valid
            // during the call.
            seen = *hdr;
            seenCdb.assign(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
            if (ioErrno != 0) { errno = ioErrno; return -1; }
            // Data is limited by dataIn and dxfer_len but not by resid, so a case can claim an
            // underrun while the buffer is full.
            if (hdr->dxfer_direction == SG_DXFER_FROM_DEV)
                std::copy_n(dataIn.begin(), std::min<std::size_t>(dataIn.size(), hdr->dxfer_len),
                            static_cast<std::uint8_t*>(hdr->dxferp));
            // Sense never exceeds the room the caller offered: 32 bytes against an mx_sb_len of 22
            // give an sb_len_wr of 22.
            std::size_t n = std::min<std::size_t>(sense.size(), hdr->mx_sb_len);
            std::copy_n(sense.begin(), n, hdr->sbp);
            hdr->sb_len_wr = static_cast<unsigned char>(n);
            hdr->status = status;
            // This older form of the status drops the lowest bit: check condition 2 becomes 1 and
            // busy 8 becomes 4.
            hdr->masked_status = static_cast<unsigned char>(status >> 1);
            hdr->host_status = hostStatus;
            hdr->driver_status = driverStatus;
            hdr->resid = resid;
            return 0;
        };
    }

    // An empty descriptor is enough, since the fake ignores its first argument. A failed creation
    // is reported here but still returns null, so a caller that goes on must check the pointer.
    std::unique_ptr<SgEndpoint> open() {
        std::error_code ec;
        auto ep = SgEndpoint::create(platform::UniqueFd(), ec, fn());
        EXPECT_TRUE(ep) << ec.message();
        return ep;
    }
};

// All three numbers differ from the defaults of FakeSg, so each must really have come from the
// query.
TEST(SgEndpoint, AddressComesFromTheScsiIdQuery) {
    FakeSg sg;
    sg.hostNo = 2;
    sg.scsiId = 6;
    sg.lun = 1;
    auto ep = sg.open();
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->address().host, 2);
    EXPECT_EQ(ep->address().target, 6);
    EXPECT_EQ(ep->address().lun, 1);
}

TEST(SgEndpoint, RefusesNodesThatAreNotScsiGeneric) {
    // With -1 the version query fails; with 20000 it succeeds but the number is refused. Both ways
    // must set the error code as well as return no endpoint.
    for (int version : {-1, 20000}) {
        FakeSg sg;
        sg.version = version;
        std::error_code ec;
        EXPECT_FALSE(SgEndpoint::create(platform::UniqueFd(), ec, sg.fn())) << version;
        EXPECT_TRUE(ec) << version;
    }
}

// The endpoint is driven once per direction, and the header that reached the ioctl is compared
// field by field.
TEST(SgEndpoint, BuildsTheRequestForEachDirection) {
    struct Case {
        Direction direction;
        int sgDirection;
        std::size_t bufferSize;
        unsigned expectedLength;
    };
    const Case cases[] = {
        {Direction::In, SG_DXFER_FROM_DEV, 96, 96},
        {Direction::Out, SG_DXFER_TO_DEV, 71, 71},
        {Direction::None, SG_DXFER_NONE, 8, 0}, // a buffer given with no direction is not moved
    };
    for (const auto& c : cases) {
        FakeSg sg;
        auto ep = sg.open();
        // The header counts its time-out in milliseconds too, so 4000 must arrive unchanged.
        ep->setTimeout(std::chrono::milliseconds(4000));
        std::vector<std::uint8_t> buffer(c.bufferSize);
        const std::uint8_t cdb[10] = {0x2A, 0, 0x86, 0, 0, 2, 0x00, 0x7F, 0xFF, 0};
        auto outcome = ep->execute(cdb, c.direction, buffer);
        EXPECT_EQ(outcome.transport, Transport::Ok);
        EXPECT_EQ(sg.seen.interface_id, 'S');
        EXPECT_EQ(sg.seen.dxfer_direction, c.sgDirection);
        EXPECT_EQ(sg.seen.dxfer_len, c.expectedLength);
        // The pointer must be the caller's own buffer, not a copy of it, and null when nothing is
        // to be moved.
        EXPECT_EQ(sg.seen.dxferp, c.expectedLength ? buffer.data() : nullptr);
        EXPECT_EQ(sg.seen.cmd_len, 10);
        EXPECT_EQ(sg.seenCdb, std::vector<std::uint8_t>(cdb, cdb + 10));
        EXPECT_EQ(sg.seen.mx_sb_len, kMaxSense);
        EXPECT_EQ(sg.seen.timeout, 4000u);
    }
}

TEST(SgEndpoint, RejectsCommandBlocksOfImpossibleLength) {
    FakeSg sg;
    auto ep = sg.open();
    // The longest command block accepted is 16 bytes, so 17 is the first length too many; the
    // empty block below covers the other end.
    std::vector<std::uint8_t> tooLong(17, 0);
    EXPECT_EQ(ep->execute(tooLong, Direction::None, {}).transport, Transport::Error);
    EXPECT_EQ(ep->execute({}, Direction::None, {}).transport, Transport::Error);
}

// Each row sets what the fake kernel returns and what execute must make of it. Host and driver
// errors decide the transport result, while a SCSI status such as check condition or busy still
// counts as Ok, because the command did reach the device.
TEST(SgEndpoint, ReadsTheResult) {
    struct Case {
        const char* what;
        int ioErrno;
        unsigned short host, driver;
        unsigned char status;
        int resid;
        std::size_t senseBytes;
        Transport transport;
        std::size_t transferred;
        std::uint8_t senseLength;
    };
    // The transferred count is the 96-byte buffer less resid, kept within 0 to 96: resid 30 gives
    // 66, 500 gives 0 and -4 gives 96. Driver value 0x08 only says that sense is present, and 0x10
    // has nothing in its low four bits, so neither is an error.
    const Case cases[] = {
        {"good", 0, 0, 0, 0, 0, 0, Transport::Ok, 96, 0},
        {"underrun", 0, 0, 0, 0, 30, 0, Transport::Ok, 66, 0},
        {"resid beyond the buffer", 0, 0, 0, 0, 500, 0, Transport::Ok, 0, 0},
        {"negative resid", 0, 0, 0, 0, -4, 0, Transport::Ok, 96, 0},
        {"check condition with sense", 0, 0, 0x08, 2, 96, 18, Transport::Ok, 0, 18},
        {"long sense is cut to 22", 0, 0, 0x08, 2, 96, 32, Transport::Ok, 0, 22},
        {"busy", 0, 0, 0, 8, 96, 0, Transport::Ok, 0, 0},
        {"no connect", 0, 0x01, 0, 0, 96, 0, Transport::NoDevice, 0, 0},
        {"bad target", 0, 0x04, 0, 0, 96, 0, Transport::NoDevice, 0, 0},
        {"host time-out", 0, 0x03, 0, 0, 96, 0, Transport::TimedOut, 0, 0},
        {"host error", 0, 0x07, 0, 0, 96, 0, Transport::Error, 0, 0},
        {"driver time-out", 0, 0, 0x06, 0, 96, 0, Transport::TimedOut, 0, 0},
        {"driver error", 0, 0, 0x04, 0, 96, 0, Transport::Error, 0, 0},
        {"driver suggestion bits only", 0, 0, 0x10, 0, 0, 0, Transport::Ok, 96, 0},
        {"device gone", ENODEV, 0, 0, 0, 0, 0, Transport::NoDevice, 0, 0},
        {"i/o error", EIO, 0, 0, 0, 0, 0, Transport::Error, 0, 0},
    };
    for (const auto& c : cases) {
        FakeSg sg;
        sg.ioErrno = c.ioErrno;
        sg.hostStatus = c.host;
        sg.driverStatus = c.driver;
        sg.status = c.status;
        sg.resid = c.resid;
        // Every sense byte has a different value, 0x70 upward, so a shifted or misplaced copy
        // shows up in the loop at the end.
        for (std::size_t i = 0; i < c.senseBytes; ++i) sg.sense.push_back(static_cast<std::uint8_t>(0x70 + i));
        sg.dataIn.assign(96, 0xAB);
        auto ep = sg.open();
        std::vector<std::uint8_t> buffer(96);
        // Byte 4 asks for 0x60, that is 96 bytes, the size of the buffer and of the data the fake
        // returns.
        const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 0x60, 0};
        auto outcome = ep->execute(inquiry, Direction::In, buffer);
        EXPECT_EQ(outcome.transport, c.transport) << c.what;
        // When the ioctl fails the fake never writes a status, so there is none to compare.
        if (c.ioErrno == 0) {
            EXPECT_EQ(outcome.status, c.status) << c.what;
        }
        EXPECT_EQ(outcome.transferred, c.transferred) << c.what;
        EXPECT_EQ(outcome.senseLength, c.senseLength) << c.what;
        for (std::size_t i = 0; i < c.senseLength; ++i)
            EXPECT_EQ(outcome.sense[i], 0x70 + i) << c.what << " sense byte " << i;
    }
}

} // namespace
} // namespace tovarin::scsi
