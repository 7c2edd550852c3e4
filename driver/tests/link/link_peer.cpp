// A second driver "process" for the lock tests: attaches, then holds the lock or reports the counter.
//
//   link_peer hold MS   take the lock, print "held", keep it MS milliseconds, give it back
//   link_peer attach    print "count N flag F" (attach counter, whether SCAN_FLAG is open), then
//                       stay attached until standard input ends
//   link_peer batch     claim the scanner as a page of a feeder batch does, print "claimed", then
//                       serve lines of standard input: "grace" (the page ended with paper left)
//                       and "drop" (the batch ended), each answered "ok"
#include "link/batch_claim.h"
#include "link/lock.h"
#include "link/state.h"

#include "platform/named_objects.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    using namespace tovarin::link;
    if (argc < 2) return 2;
    if (!AttachProcess()) {
        std::printf("attach failed %d\n", g.gErrorCode);
        return 3;
    }
    int rc = 0;
    if (std::strcmp(argv[1], "hold") == 0 && argc == 3) {
        if (SeizeSYSControl("link_peer") != 1) {
            rc = 4;
        } else {
            std::printf("held\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
            ReleaseSYSControl("link_peer");
        }
    } else if (std::strcmp(argv[1], "attach") == 0) {
        std::printf("count %d flag %d\n", g.gAttachCount->value(), g.ghScanFlag ? 1 : 0);
        std::fflush(stdout);
        while (std::fgetc(stdin) != EOF) {
        }
    } else if (std::strcmp(argv[1], "batch") == 0) {
        if (SeizeForScan("link_peer") != 1) {
            rc = 4;
        } else {
            HoldBatchClaim();
            ReleaseSYSControl("link_peer");
            std::printf("claimed\n");
            std::fflush(stdout);
            char line[64];
            while (std::fgets(line, sizeof line, stdin) != nullptr) {
                if (std::strncmp(line, "grace", 5) == 0) GraceBatchClaim();
                if (std::strncmp(line, "drop", 4) == 0) DropBatchClaim();
                std::printf("ok\n");
                std::fflush(stdout);
            }
        }
    } else {
        rc = 2;
    }
    DetachProcess();
    return rc;
}
