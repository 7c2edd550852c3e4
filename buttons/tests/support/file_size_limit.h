// A file-size limit stands for a full disk while it lives: SIGXFSZ is ignored (as btnmon does) so
// a write past the limit fails with EFBIG instead of killing the test.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace tovarin::buttons::testing {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes = 64 * 1024) : oldHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    void (*oldHandler_)(int);
    rlimit old_{};
};

} // namespace tovarin::buttons::testing
