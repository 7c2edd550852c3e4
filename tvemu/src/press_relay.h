// Pressing a button of a running tvemu: SIGUSR1 presses button 1 of every virtual scanner,
// SIGUSR2 button 2, SIGRTMIN+N button N (1 to 8). The press is posted on a board every device
// reads before its next command, on the thread that serves it, so nothing races with a command.
#pragma once

#include "emulator/virtual_scanner.h"
#include "scsi/endpoint.h"

#include <array>
#include <atomic>
#include <memory>

namespace tovarin::tvemu {

// Presses so far, per button. Safe from any thread.
struct PressBoard {
    std::array<std::atomic<unsigned>, 8> count{};
    void press(unsigned number) {
        if (number >= 1 && number <= 8) ++count[number - 1];
    }
};

class PressRelay : public scsi::Endpoint {
  public:
    PressRelay(std::unique_ptr<scsi::Endpoint> inner, std::shared_ptr<PressBoard> board)
        : inner_(std::move(inner)), scanner_(dynamic_cast<emulator::VirtualScanner*>(inner_.get())),
          board_(std::move(board)) {
        for (std::size_t b = 0; b < seen_.size(); ++b)
            seen_[b] = board_->count[b].load();
    }

    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                          std::span<std::uint8_t> data) override {
        for (std::size_t b = 0; b < seen_.size(); ++b) {
            const unsigned now = board_->count[b].load();
            if (now != seen_[b] && scanner_ != nullptr) scanner_->pressButton(static_cast<unsigned>(b) + 1);
            seen_[b] = now;
        }
        return inner_->execute(cdb, direction, data);
    }
    scsi::Address address() const override { return inner_->address(); }
    void setTimeout(std::chrono::milliseconds timeout) override { inner_->setTimeout(timeout); }
    std::chrono::milliseconds timeout() const override { return inner_->timeout(); }
    void cancel() override { inner_->cancel(); }

  private:
    std::unique_ptr<scsi::Endpoint> inner_;
    emulator::VirtualScanner* scanner_;
    std::shared_ptr<PressBoard> board_;
    std::array<unsigned, 8> seen_{};
};

} // namespace tovarin::tvemu
