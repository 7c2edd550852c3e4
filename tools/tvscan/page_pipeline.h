// Pages encoded on a worker thread while the driver reads the next one: rows pass through a bounded queue
// straight into a streaming encoder, so memory stays flat whatever the page size.
#pragma once

#include "image_files.h"
#include "options.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovarin::tvscan {

// One file being written row by row. `header` gives the geometry; its data is not used.
class PageWriter {
public:
    virtual ~PageWriter() = default;
    // Opens the file; nothing and a reason in `error` when it cannot be created.
    static std::unique_ptr<PageWriter> open(const Page& header, const std::filesystem::path& path, FileFormat format,
                                            Compression compression, std::string& error);
    // The next `count` rows of `bytesPerLine` bytes each.
    virtual bool write(const std::uint8_t* rows, std::uint32_t count) = 0;
    // Completes the file; false with a reason when the file could not be written whole.
    virtual bool finish(std::string& error) = 0;
};

class PagePipeline {
public:
    // Told each file once it is complete, on the worker thread.
    using Written = std::function<void(const std::filesystem::path&)>;
    // `queueBytes`: rows waiting for the encoder before the reader waits for it.
    explicit PagePipeline(Written written = {}, std::size_t queueBytes = 8u << 20);
    ~PagePipeline();
    PagePipeline(const PagePipeline&) = delete;
    PagePipeline& operator=(const PagePipeline&) = delete;

    // Work on each band of rows (in place, `bytes` long) before it is encoded, on the worker thread.
    using RowFilter = std::function<void(std::uint8_t* rows, std::size_t bytes)>;
    // A new page to `path`; the previous page may still be encoding.
    void begin(const Page& header, const std::filesystem::path& path, FileFormat format, Compression compression,
               RowFilter filter = {});
    // Copies `count` rows into the queue; waits while the queue is full.
    void rows(const std::uint8_t* data, std::uint32_t count);
    // The page is complete: `written` hears of it once its file is.
    void end();
    // The page stops here (interrupt, read error): its partial file is removed.
    void abandon();
    // Waits until every page so far is written; false with the first failure's reason.
    bool drain(std::string& error);
    // Whether a page has failed to be written (checked between pages, without waiting).
    bool failed() const;

private:
    enum class Kind { Begin, Rows, End, Abandon };
    struct Item {
        Kind kind;
        std::vector<std::uint8_t> bytes; // Rows
        std::uint32_t count = 0;
        Page header;                     // Begin
        std::filesystem::path path;
        FileFormat format = FileFormat::Png;
        Compression compression = Compression::Fast;
        RowFilter filter;
    };
    void push(Item item);
    void work();

    const Written written_;
    const std::size_t queueBytes_;
    std::uint32_t bytesPerLine_ = 0; // of the page being queued (the reader's side only)
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::size_t queued_ = 0; // row bytes in the queue
    bool busy_ = false;      // the worker holds an item
    bool closing_ = false;
    std::string error_;      // first failure
    std::thread worker_;
};

} // namespace tovarin::tvscan
