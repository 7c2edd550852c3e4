// What the copy and e-mail action tests share: a throwaway registry with the action's key, a
// recording host, the action context, and pages from bitmaps made in the test.
#pragma once

#include "app/action.h"
#include "app/recording_host.h"
#include "copy/page_source.h"
#include "test_env.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tovarin::buttons::testing {

// The parts an action runs with, in a fresh state root; the key Keyrelay\<action> exists.
class ActionRig {
  public:
    explicit ActionRig(const std::string& action, Language language = Language::Chinese);

    platform::testing::ScopedRoot root;
    platform::Registry registry;
    RecordingHost host;
    StringTable strings;
    DriverBinding driver;
    TwainStore twain;
    ProgramPaths paths;
    ActionContext context;

    void setDword(const std::string& name, std::uint32_t value) {
        (void)context.settings.writeDword(name, value);
    }
    void setText(const std::string& name, const std::string& value) {
        (void)context.settings.writeText(name, value);
    }
    // The texts every scanning progress dialog showed last, in order.
    [[nodiscard]] std::vector<std::string> progressTexts() const;
};

// Pages from a stack of ready bitmaps: the feeder holds paper while sheets are left. Sheets whose
// index is in `undelivered` are taken from the feeder but not delivered (a failed scan).
class ReadyPages : public PageSource {
  public:
    explicit ReadyPages(std::vector<imaging::PageBitmap> sheets, std::vector<std::size_t> undelivered = {})
        : sheets_(std::move(sheets)), undelivered_(std::move(undelivered)) {}

    bool acquire(const PageSettings& settings, std::uint32_t pageCounter, imaging::PageBitmap& page,
                 ProgressView& progress) override;
    bool feederHasPaper() override { return next_ < sheets_.size(); }

    struct Call {
        PageSettings settings;
        std::uint32_t pageCounter = 0;
    };
    std::vector<Call> calls;

  private:
    std::vector<imaging::PageBitmap> sheets_;
    std::vector<std::size_t> undelivered_;
    std::size_t next_ = 0;
};

// Test pages with a picture that shows where they land: a dark frame one twentieth of the width
// around a lighter field. Colour pages have a red frame on a blue field.
[[nodiscard]] imaging::PageBitmap ColourPage(int width, int height, int dpi);
[[nodiscard]] imaging::PageBitmap GreyPage(int width, int height, int dpi);
[[nodiscard]] imaging::PageBitmap LineArtPage(int width, int height, int dpi);

} // namespace tovarin::buttons::testing
