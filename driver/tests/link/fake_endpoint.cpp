// A scripted SCSI device for the link tests.
#include "fake_endpoint.h"

#include <algorithm>
#include <cstring>

namespace tovarin::link::testing {

// Builds a standard INQUIRY record. The product field is 16 bytes, padded with spaces and cut if
// longer: "TR5200D" is followed by nine spaces. Bytes not set here stay zero.
std::array<std::uint8_t, 96> scannerInquiry(const std::string& product, std::uint8_t byte39, std::uint8_t deviceType) {
    std::array<std::uint8_t, 96> d{};
    d[0] = deviceType;
    std::memcpy(&d[8], "TOVARIN ", 8);
    std::memset(&d[16], ' ', 16);
    std::memcpy(&d[16], product.data(), std::min<std::size_t>(product.size(), 16));
    std::memcpy(&d[32], "1.50", 4);
    d[39] = byte39;
    return d;
}

scsi::Outcome FakeEndpoint::execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                                    std::span<std::uint8_t> data) {
    LoggedCommand entry{{cdb.begin(), cdb.end()}, direction, {}, data.size()};
    if (direction == scsi::Direction::Out) entry.dataOut.assign(data.begin(), data.end());
    // Logged before any failure is applied, so tests also see the commands that fail.
    log.push_back(entry);

    const std::uint8_t opcode = cdb.empty() ? 0xFF : cdb[0];
    std::optional<Failure> failure;
    // Queued one-time failures are used up in order before a permanent one for the same opcode
    // applies.
    if (auto it = failures_.find(opcode); it != failures_.end() && !it->second.empty()) {
        failure = it->second.front();
        it->second.erase(it->second.begin());
    } else if (auto a = always_.find(opcode); a != always_.end()) {
        failure = a->second;
    }
    scsi::Outcome out;
    if (failure) {
        out.transport = failure->transport;
        if (failure->transport == scsi::Transport::Ok) {
            // Status 2 is CHECK CONDITION. Without sense the length stays 0, which the driver must
            // treat as no explanation.
            out.status = 2;
            if (failure->withSense) {
                out.senseLength = 18;
                out.sense[0] = 0x70;
                out.sense[2] = failure->senseKey;
                // Ten additional bytes after the 8-byte header make up the 18 reported above.
                out.sense[7] = 10;
                out.sense[12] = failure->asc;
                out.sense[13] = failure->ascq;
            }
        }
        return out;
    }
    switch (opcode) {
    case 0x12: {
        // With setInquiryLength(36) and a 96-byte buffer, 36 bytes are copied and the rest of the
        // buffer is left as it was.
        const std::size_t n = std::min({data.size(), inquiryLength_, inquiry_.size()});
        std::memcpy(data.data(), inquiry_.data(), n);
        out.transferred = n;
        break;
    }
    case 0x28:
    case 0x08:
        for (std::size_t i = 0; i < data.size(); ++i) {
            // The offset carries over between commands and wraps around: after reading 3 bytes of
            // a 4-byte pattern, the next read starts with the fourth.
            data[i] = readData.empty() ? readFill : readData[readOffset % readData.size()];
            if (!readData.empty()) ++readOffset;
        }
        out.transferred = data.size();
        break;
    // Other commands, REQUEST SENSE included, succeed without changing the buffer.
    default: out.transferred = data.size(); break;
    }
    return out;
}

} // namespace tovarin::link::testing
