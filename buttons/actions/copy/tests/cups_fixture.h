// A private CUPS server for print tests: its own configuration and spool in a fresh folder, a Unix
// socket, started in the foreground and stopped by its process id. Queues print to files through
// the generic PDF driver.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::buttons::testing {

class PrivateCups {
  public:
    // Starts cupsd and points this process (CUPS_SERVER and libcups) at it. Throws when it does not
    // come up.
    PrivateCups();
    // Stops the server by its pid and removes the folder.
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::string socket() const { return (root_ / "cups.sock").string(); }

    // Adds an enabled queue whose device is the file out/<name>.pdf; returns that path.
    std::filesystem::path addPdfQueue(const std::string& name);
    void setDefault(const std::string& name);

    // Waits until the queue has no pending or processing job. False on timeout.
    [[nodiscard]] bool waitIdle(const std::string& queue,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Each job replaces the device file: waits for the queue to empty and moves the file to
    // out/<queue>-<n>.pdf (n counts from 1). Nullopt when no job wrote it.
    std::optional<std::filesystem::path> takeOutput(const std::string& queue);

    // New jobs of the queue wait until released (job-hold-until-default=indefinite).
    void holdJobs(const std::string& queue);
    // Releases the queue's held jobs one at a time, oldest first, and takes each one's output.
    std::vector<std::filesystem::path> releaseHeldJobs(const std::string& queue);

    // A default of the queue as the spooler reports it (for example "copies"); empty when unset.
    [[nodiscard]] std::string defaultOption(const std::string& queue, const std::string& name) const;
    // The server's page log.
    [[nodiscard]] std::vector<std::string> pageLog() const;

  private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::optional<std::string> oldServer_;
    int taken_ = 0;
};

// What poppler-utils says about a PDF.
struct PdfFacts {
    int pages = 0;
    double widthPt = 0; // first page
    double heightPt = 0;
    std::vector<std::string> imageColours;   // "rgb", "gray", ... per image, from pdfimages -list
    std::vector<std::string> imageEncodings; // "image" (lossless), "jpeg", ... per image
};
[[nodiscard]] PdfFacts inspectPdf(const std::filesystem::path& pdf);
// The output of a program started without a shell (standard output only); empty when it fails.
[[nodiscard]] std::string capture(const std::vector<std::string>& argv);

// Bounding box of the non-white pixels of page `page` rendered at `dpi`, in inches from the page's
// top-left corner: {left, top, right, bottom}.
struct InkBox {
    double left = 0, top = 0, right = 0, bottom = 0;
};
[[nodiscard]] std::optional<InkBox> inkBox(const std::filesystem::path& pdf, int page, int dpi);

} // namespace tovarin::buttons::testing
