// Our own frontend harness: loads the backend as the standard's loader does (by its prefixed names)
// and walks the calling sequences against a virtual scanner served in this process: the option
// descriptors and their constraints, setting options, the start/read/cancel state machine, pages
// compared with the documents, non-blocking reads, cancelling from another thread, and the
// statuses a scanner's failures become.
#include "emulator/document.h"
#include "emulator/virtual_scanner.h"
#include "image_files.h"
#include "tovarin_sane/sane_api.h"
#include "virtual_host.h"

#include "platform/named_objects.h"
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <csignal>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace tovarin::sane {
namespace {

struct Api {
    decltype(&::sane_init) init = nullptr;
    decltype(&::sane_exit) exit = nullptr;
    decltype(&::sane_get_devices) get_devices = nullptr;
    decltype(&::sane_open) open = nullptr;
    decltype(&::sane_close) close = nullptr;
    decltype(&::sane_get_option_descriptor) get_option_descriptor = nullptr;
    decltype(&::sane_control_option) control_option = nullptr;
    decltype(&::sane_get_parameters) get_parameters = nullptr;
    decltype(&::sane_start) start = nullptr;
    decltype(&::sane_read) read = nullptr;
    decltype(&::sane_cancel) cancel = nullptr;
    decltype(&::sane_set_io_mode) set_io_mode = nullptr;
    decltype(&::sane_get_select_fd) get_select_fd = nullptr;
    decltype(&::sane_strstatus) strstatus = nullptr;
};

class Harness : public ::testing::Test {
protected:
    // Serves the virtual `device` as the scanner, then loads the backend and initialises it.
    void serve(const std::string& device)
    {
        // Taken once: TMPDIR below points into the folder, which a later case removes.
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        dir_ = base / ("sane-harness-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        for (const char* sub : {"home", "run", "tmp", "conf"})
            std::filesystem::create_directories(dir_ / sub);
        ::setenv("TOVARIN_HOME", (dir_ / "home").c_str(), 1);
        ::setenv("TOVARIN_SYSTEM_DIR", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        ::setenv("TOVARIN_OS_VERSION", "xp", 1);
        ::setenv("SANE_CONFIG_DIR", (dir_ / "conf").c_str(), 1);
        std::ofstream(dir_ / "conf" / "tovarin.conf") << "# the driver under test\nlibrary " SCANLINK32_LIBRARY "\n";
        std::string error;
        host_ = tvscan::VirtualHost::start(device, error);
        ASSERT_TRUE(host_) << error;
        ASSERT_TRUE(library_.load(SANE_BACKEND)) << library_.lastError();
        auto bind = [this](auto& slot, const char* name) {
            slot = library_.resolveAs<std::remove_reference_t<decltype(slot)>>(std::string("sane_tovarin_") + name);
            ASSERT_NE(slot, nullptr) << name;
            // The plain name is the same entry, for loading the backend directly.
            EXPECT_EQ(library_.resolve(std::string("sane_") + name), reinterpret_cast<void*>(slot)) << name;
        };
        bind(api_.init, "init");
        bind(api_.exit, "exit");
        bind(api_.get_devices, "get_devices");
        bind(api_.open, "open");
        bind(api_.close, "close");
        bind(api_.get_option_descriptor, "get_option_descriptor");
        bind(api_.control_option, "control_option");
        bind(api_.get_parameters, "get_parameters");
        bind(api_.start, "start");
        bind(api_.read, "read");
        bind(api_.cancel, "cancel");
        bind(api_.set_io_mode, "set_io_mode");
        bind(api_.get_select_fd, "get_select_fd");
        bind(api_.strstatus, "strstatus");
        SANE_Int version = 0;
        ASSERT_EQ(api_.init(&version, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
        initialised_ = true;
    }

    void TearDown() override
    {
        if (handle_ != nullptr)
            api_.close(handle_);
        if (initialised_)
            api_.exit();
        library_.unload();
        host_.reset();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    void openScanner()
    {
        const SANE_Device** list = nullptr;
        ASSERT_EQ(api_.get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list[0], nullptr) << "no device listed";
        EXPECT_EQ(list[1], nullptr);
        name_ = list[0]->name;
        ASSERT_EQ(api_.open(list[0]->name, &handle_), SANE_STATUS_GOOD);
    }

    SANE_Int index(const char* name)
    {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = api_.get_option_descriptor(handle_, i);
            if (d == nullptr)
                break;
            if (d->name != nullptr && std::strcmp(d->name, name) == 0)
                return i;
        }
        ADD_FAILURE() << "no option " << name;
        return -1;
    }

    SANE_Status set(const char* name, const char* value, SANE_Int* info = nullptr)
    {
        std::vector<char> buffer(value, value + std::strlen(value) + 1);
        return api_.control_option(handle_, index(name), SANE_ACTION_SET_VALUE, buffer.data(), info);
    }
    SANE_Status set(const char* name, SANE_Word value, SANE_Int* info = nullptr, SANE_Word* after = nullptr)
    {
        const SANE_Status s = api_.control_option(handle_, index(name), SANE_ACTION_SET_VALUE, &value, info);
        if (after != nullptr)
            *after = value;
        return s;
    }
    SANE_Word get(const char* name)
    {
        SANE_Word v = -1;
        EXPECT_EQ(api_.control_option(handle_, index(name), SANE_ACTION_GET_VALUE, &v, nullptr), SANE_STATUS_GOOD)
            << name;
        return v;
    }
    static SANE_Word mm(double v) { return static_cast<SANE_Word>(v * 65536.0); }

    void area(double widthMm, double lengthMm)
    {
        ASSERT_EQ(set("tl-x", 0), SANE_STATUS_GOOD);
        ASSERT_EQ(set("tl-y", 0), SANE_STATUS_GOOD);
        ASSERT_EQ(set("br-x", mm(widthMm)), SANE_STATUS_GOOD);
        ASSERT_EQ(set("br-y", mm(lengthMm)), SANE_STATUS_GOOD);
    }

    // Reads the page under way to its end in pieces of `piece` bytes; the status that ended it.
    SANE_Status readPage(std::vector<std::uint8_t>& page, SANE_Int piece = 100000)
    {
        page.clear();
        std::vector<SANE_Byte> buffer(static_cast<std::size_t>(piece));
        for (;;) {
            SANE_Int n = -1;
            const SANE_Status s = api_.read(handle_, buffer.data(), piece, &n);
            if (s != SANE_STATUS_GOOD) {
                EXPECT_EQ(n, 0);
                return s;
            }
            page.insert(page.end(), buffer.begin(), buffer.begin() + n);
        }
    }

    // Compares a page as the backend delivered it with the document side the virtual scanner
    // holds, after turning it back into the driver's sample layout.
    std::string compare(const std::vector<std::uint8_t>& data, const SANE_Parameters& p, bool nibbles, bool rear,
                        unsigned sheet, std::uint16_t dpi)
    {
        tvscan::Page page;
        page.pixels = static_cast<std::uint32_t>(p.pixels_per_line);
        page.lines = static_cast<std::uint32_t>(p.lines);
        page.channels = p.format == SANE_FRAME_RGB ? 3 : 1;
        page.bitsPerSample = nibbles ? 4 : static_cast<unsigned>(p.depth);
        page.bytesPerLine = page.pixels * page.channels * page.bitsPerSample / 8;
        page.dpi = dpi;
        page.data = data;
        if (nibbles) {
            page.data.assign(data.size() / 2, 0);
            for (std::size_t i = 0; i < page.data.size(); ++i)
                page.data[i] = static_cast<std::uint8_t>((data[2 * i] / 17) << 4 | data[2 * i + 1] / 17);
        } else if (p.depth == 16 && std::endian::native == std::endian::little) {
            for (std::size_t i = 0; i + 1 < page.data.size(); i += 2)
                std::swap(page.data[i], page.data[i + 1]);
        }
        return host_->compare(page, rear, sheet);
    }

    Api api_;
    SANE_Handle handle_ = nullptr;
    std::string name_;
    std::unique_ptr<tvscan::VirtualHost> host_;
    bool initialised_ = false;

private:
    std::filesystem::path dir_;
    platform::SharedLibrary library_;
};

TEST_F(Harness, DescriptorsAreValidAndValuesKeepTheirConstraints)
{
    serve("TR5200D:buttons=1");
    openScanner();
    // The pressed scan button reads true once; the others stay false.
    EXPECT_EQ(get("scan-button"), SANE_TRUE);
    EXPECT_EQ(get("copy"), SANE_FALSE);
    EXPECT_EQ(get("scan-button"), SANE_FALSE);
    SANE_Word count = 0;
    ASSERT_EQ(api_.control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
    const SANE_Option_Descriptor* zero = api_.get_option_descriptor(handle_, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->type, SANE_TYPE_INT);
    EXPECT_FALSE(SANE_OPTION_IS_SETTABLE(zero->cap));
    EXPECT_EQ(api_.get_option_descriptor(handle_, count), nullptr);
    EXPECT_EQ(api_.get_option_descriptor(handle_, -1), nullptr);
    EXPECT_EQ(api_.control_option(handle_, count, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_INVAL);

    std::map<std::string, SANE_Int> seen;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = api_.get_option_descriptor(handle_, i);
        ASSERT_NE(d, nullptr) << i;
        ASSERT_NE(d->name, nullptr);
        ASSERT_NE(d->title, nullptr);
        SCOPED_TRACE(std::string("option ") + d->name + " / " + d->title);
        if (d->type == SANE_TYPE_GROUP) {
            SANE_Word v = 0;
            EXPECT_EQ(api_.control_option(handle_, i, SANE_ACTION_GET_VALUE, &v, nullptr), SANE_STATUS_INVAL);
            continue;
        }
        EXPECT_TRUE(seen.emplace(d->name, i).second) << "duplicate name";
        EXPECT_NE(d->cap & SANE_CAP_SOFT_DETECT, 0);
        // A setting is made either by software or by hand, never both.
        EXPECT_FALSE((d->cap & SANE_CAP_SOFT_SELECT) && (d->cap & SANE_CAP_HARD_SELECT));
        std::vector<char> value(static_cast<std::size_t>(std::max(d->size, 4)), '\0');
        const SANE_Status got = api_.control_option(handle_, i, SANE_ACTION_GET_VALUE, value.data(), nullptr);
        if (!SANE_OPTION_IS_ACTIVE(d->cap)) {
            EXPECT_EQ(got, SANE_STATUS_INVAL);
            EXPECT_EQ(api_.control_option(handle_, i, SANE_ACTION_SET_VALUE, value.data(), nullptr), SANE_STATUS_INVAL);
            continue;
        }
        ASSERT_EQ(got, SANE_STATUS_GOOD);
        SANE_Word w = 0;
        std::memcpy(&w, value.data(), sizeof w);
        switch (d->constraint_type) {
        case SANE_CONSTRAINT_NONE:
            EXPECT_EQ(d->type, SANE_TYPE_BOOL);
            EXPECT_TRUE(w == SANE_FALSE || w == SANE_TRUE);
            break;
        case SANE_CONSTRAINT_RANGE:
            EXPECT_LE(d->constraint.range->min, d->constraint.range->max);
            EXPECT_GE(w, d->constraint.range->min);
            EXPECT_LE(w, d->constraint.range->max);
            break;
        case SANE_CONSTRAINT_WORD_LIST: {
            const SANE_Word* list = d->constraint.word_list;
            ASSERT_GT(list[0], 0);
            EXPECT_NE(std::find(list + 1, list + 1 + list[0], w), list + 1 + list[0]);
            break;
        }
        case SANE_CONSTRAINT_STRING_LIST: {
            ASSERT_EQ(d->type, SANE_TYPE_STRING);
            bool listed = false;
            for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s) {
                EXPECT_LT(static_cast<SANE_Int>(std::strlen(*s)), d->size) << *s;
                listed = listed || std::strcmp(*s, value.data()) == 0;
            }
            EXPECT_TRUE(listed) << value.data();
            break;
        }
        }
        if (d->type != SANE_TYPE_STRING) {
            EXPECT_EQ(d->size, static_cast<SANE_Int>(sizeof(SANE_Word)));
        }
        if (!SANE_OPTION_IS_SETTABLE(d->cap)) {
            EXPECT_EQ(api_.control_option(handle_, i, SANE_ACTION_SET_VALUE, value.data(), nullptr), SANE_STATUS_INVAL);
        }
    }
    for (const char* name : {"mode", "depth", "resolution", "source", "preview", "tl-x", "tl-y", "br-x", "br-y",
                             "brightness", "contrast", "threshold", "scan-button", "copy", "email"})
        EXPECT_TRUE(seen.count(name)) << name;
    const SANE_Option_Descriptor* res = api_.get_option_descriptor(handle_, seen["resolution"]);
    EXPECT_EQ(res->unit, SANE_UNIT_DPI);
    EXPECT_EQ(api_.get_option_descriptor(handle_, seen["tl-x"])->unit, SANE_UNIT_MM);
    EXPECT_EQ(api_.get_option_descriptor(handle_, seen["tl-x"])->type, SANE_TYPE_FIXED);
}

TEST_F(Harness, SettingOptionsReportsInexactValuesAndWhatToReload)
{
    serve("TR5200D");
    openScanner();
    const SANE_Word widest = api_.get_option_descriptor(handle_, index("br-x"))->constraint.range->max;
    struct Case {
        const char* option;
        SANE_Word value;
        SANE_Status status;
        SANE_Int info;
        SANE_Word after;
    };
    const Case cases[] = {
        {"resolution", 300, SANE_STATUS_GOOD, 0, 300},                      // unchanged: nothing to reload
        {"resolution", 290, SANE_STATUS_GOOD, SANE_INFO_INEXACT, 300},      // rounded to what it was
        {"resolution", 590, SANE_STATUS_GOOD, SANE_INFO_INEXACT | SANE_INFO_RELOAD_PARAMS, 600},
        {"resolution", 100000, SANE_STATUS_GOOD, SANE_INFO_INEXACT, 600},
        {"depth", 15, SANE_STATUS_GOOD, SANE_INFO_INEXACT | SANE_INFO_RELOAD_PARAMS, 16},
        {"br-x", widest + 65536, SANE_STATUS_GOOD, SANE_INFO_INEXACT, widest},
        {"br-x", mm(100), SANE_STATUS_GOOD, SANE_INFO_RELOAD_PARAMS, mm(100)},
        {"brightness", -500, SANE_STATUS_GOOD, SANE_INFO_INEXACT | SANE_INFO_RELOAD_PARAMS, -127},
        {"preview", 2, SANE_STATUS_INVAL, 0, 0},
        {"threshold", 100, SANE_STATUS_INVAL, 0, 0}, // inactive outside line art
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " = " + std::to_string(c.value));
        SANE_Int info = -1;
        SANE_Word after = 0;
        EXPECT_EQ(set(c.option, c.value, &info, &after), c.status);
        if (c.status != SANE_STATUS_GOOD)
            continue;
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(get(c.option), c.after);
    }

    SANE_Int info = 0;
    EXPECT_EQ(set("mode", "Sepia", &info), SANE_STATUS_INVAL);
    EXPECT_EQ(set("mode", "lineart", &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_INEXACT | SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
    // Line art takes a threshold instead of a brightness, and has no depth to choose.
    EXPECT_TRUE(SANE_OPTION_IS_ACTIVE(api_.get_option_descriptor(handle_, index("threshold"))->cap));
    EXPECT_FALSE(SANE_OPTION_IS_ACTIVE(api_.get_option_descriptor(handle_, index("brightness"))->cap));
    EXPECT_FALSE(SANE_OPTION_IS_ACTIVE(api_.get_option_descriptor(handle_, index("depth"))->cap));
    EXPECT_EQ(set("source", "Flatbed", &info), SANE_STATUS_INVAL); // this scanner has none
    EXPECT_EQ(set("source", "ADF Duplex", &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(api_.control_option(handle_, index("mode"), SANE_ACTION_SET_AUTO, nullptr, nullptr), SANE_STATUS_INVAL);
}

TEST_F(Harness, StateMachineRefusesWhatComesOutOfOrder)
{
    serve("TR5200D:sheets=1");
    openScanner();
    SANE_Handle second = nullptr;
    EXPECT_EQ(api_.open(name_.c_str(), &second), SANE_STATUS_DEVICE_BUSY); // one scanner per process
    EXPECT_EQ(api_.start(reinterpret_cast<SANE_Handle>(&second)), SANE_STATUS_INVAL); // not a handle of ours

    SANE_Byte byte = 0;
    SANE_Int n = -1, fd = -1;
    EXPECT_EQ(api_.read(handle_, &byte, 1, &n), SANE_STATUS_INVAL);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(api_.get_select_fd(handle_, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(api_.set_io_mode(handle_, SANE_TRUE), SANE_STATUS_INVAL);

    ASSERT_EQ(set("mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("resolution", 150), SANE_STATUS_GOOD);
    SANE_Parameters before{}, during{};
    ASSERT_EQ(api_.get_parameters(handle_, &before), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.get_parameters(handle_, &during), SANE_STATUS_GOOD);
    EXPECT_EQ(std::memcmp(&before, &during, sizeof before), 0);
    EXPECT_EQ(before.format, SANE_FRAME_GRAY);
    EXPECT_EQ(before.depth, 8);
    EXPECT_EQ(before.last_frame, SANE_TRUE);
    EXPECT_EQ(before.bytes_per_line, before.pixels_per_line);
    EXPECT_EQ(set("resolution", 300), SANE_STATUS_DEVICE_BUSY); // options stand still while scanning
    EXPECT_EQ(api_.start(handle_), SANE_STATUS_INVAL);          // the page must be read first

    std::vector<std::uint8_t> page;
    EXPECT_EQ(readPage(page, 777), SANE_STATUS_EOF); // pieces that split lines
    EXPECT_EQ(page.size(), static_cast<std::size_t>(before.bytes_per_line) * static_cast<std::size_t>(before.lines));
    EXPECT_EQ(api_.read(handle_, &byte, 1, &n), SANE_STATUS_EOF);
    EXPECT_EQ(api_.start(handle_), SANE_STATUS_NO_DOCS); // one sheet only
    api_.cancel(handle_);
    EXPECT_EQ(api_.read(handle_, &byte, 1, &n), SANE_STATUS_CANCELLED);
    EXPECT_EQ(set("resolution", 300), SANE_STATUS_GOOD);
    EXPECT_STREQ(api_.strstatus(SANE_STATUS_NO_DOCS), "Document feeder out of documents");
    EXPECT_STREQ(api_.strstatus(SANE_STATUS_DEVICE_BUSY), "Device busy");
}

TEST_F(Harness, DuplexPagesAlternateAndEqualTheDocuments)
{
    serve("TR5200D:sheets=2,paper=600x450");
    openScanner();
    ASSERT_EQ(set("source", "ADF Duplex"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("mode", "Color"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("resolution", 150), SANE_STATUS_GOOD);
    area(600 / 300.0 * 25.4, 450 / 300.0 * 25.4);
    SANE_Parameters p{};
    ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, 300);
    EXPECT_EQ(p.lines, 225);
    for (unsigned page = 0; page < 4; ++page) {
        SCOPED_TRACE("page " + std::to_string(page + 1));
        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        std::vector<std::uint8_t> data;
        ASSERT_EQ(readPage(data), SANE_STATUS_EOF);
        EXPECT_EQ(compare(data, p, false, page % 2 == 1, host_->sheetsFed() - 1, 150), "");
    }
    EXPECT_EQ(api_.start(handle_), SANE_STATUS_NO_DOCS);
}

TEST_F(Harness, PagesInEveryDepthEqualTheDocuments)
{
    // 16-bit, 4-bit (widened to 8 bits) and line-art pages equal the documents; the byte order of
    // 16-bit samples is checked with samples whose two bytes differ in the core tests.
    struct Case {
        const char* mode;
        SANE_Word depth;
        bool nibbles;
        SANE_Int piece; // bytes per read: some smaller than a sample, some splitting one
    };
    serve("TR5200D:sheets=5,paper=600x450");
    openScanner();
    ASSERT_EQ(set("source", "ADF"), SANE_STATUS_GOOD);
    area(600 / 300.0 * 25.4, 450 / 300.0 * 25.4);
    for (const Case& c : {Case{"Gray", 16, false, 1}, Case{"Gray", 16, false, 4097}, Case{"4-bit Gray", 8, true, 1},
                          Case{"4-bit Gray", 8, true, 333}, Case{"Lineart", 1, false, 100000}}) {
        SCOPED_TRACE(std::string(c.mode) + " in pieces of " + std::to_string(c.piece));
        ASSERT_EQ(set("mode", c.mode), SANE_STATUS_GOOD);
        if (c.depth == 16) {
            ASSERT_EQ(set("depth", 16), SANE_STATUS_GOOD);
        }
        SANE_Parameters p{};
        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(p.depth, c.depth);
        std::vector<std::uint8_t> data;
        ASSERT_EQ(readPage(data, c.piece), SANE_STATUS_EOF);
        EXPECT_EQ(compare(data, p, c.nibbles, false, host_->sheetsFed() - 1, 300), "");
        api_.cancel(handle_); // ends the batch, so that the options may change
    }
}

TEST_F(Harness, NonBlockingReadsThroughTheSelectDescriptor)
{
    serve("TVB4Wide");
    openScanner();
    ASSERT_EQ(set("mode", "Color"), SANE_STATUS_GOOD);
    area(50, 40);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    ASSERT_EQ(api_.set_io_mode(handle_, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.get_select_fd(handle_, &fd), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
    std::vector<std::uint8_t> data;
    std::vector<SANE_Byte> buffer(4096);
    for (;;) {
        SANE_Int n = -1;
        const SANE_Status s = api_.read(handle_, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
        if (s == SANE_STATUS_EOF)
            break;
        ASSERT_EQ(s, SANE_STATUS_GOOD);
        if (n == 0) {
            // Nothing yet: wait on the descriptor as a frontend's main loop does.
            pollfd pfd{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
        }
        data.insert(data.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(compare(data, p, false, false, 0, 300), "");
}

TEST_F(Harness, CancelFromAnotherThreadEndsTheBlockedReadAndFreesTheScanner)
{
    serve("TR5200D:sheets=4");
    openScanner();
    ASSERT_EQ(set("source", "ADF Duplex"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("resolution", 600), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        api_.cancel(handle_);
    });
    std::vector<std::uint8_t> data;
    EXPECT_EQ(readPage(data, 1 << 20), SANE_STATUS_CANCELLED);
    canceller.join();
    SANE_Parameters p{};
    ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
    EXPECT_LT(data.size(), static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines));
    // The cancelled sheet is gone; the next one scans from its front side, without waiting for
    // a lock the cancelled page kept.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(set("resolution", 100), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    ASSERT_EQ(readPage(data), SANE_STATUS_EOF);
    ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(compare(data, p, false, false, host_->sheetsFed() - 1, 100), "");
    // Ending the scan between the two sides gives back the scanner the driver kept for the rear.
    api_.cancel(handle_);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    ASSERT_EQ(readPage(data), SANE_STATUS_EOF);
    EXPECT_EQ(compare(data, p, false, false, host_->sheetsFed() - 1, 100), "");

    // A page going through the pipe (the frontend asked for a descriptor) ends the same way.
    api_.cancel(handle_);
    ASSERT_EQ(set("resolution", 600), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    ASSERT_EQ(api_.get_select_fd(handle_, &fd), SANE_STATUS_GOOD);
    std::thread second([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        api_.cancel(handle_);
    });
    EXPECT_EQ(readPage(data, 1 << 20), SANE_STATUS_CANCELLED);
    second.join();
    EXPECT_LT(data.size(), static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines) * 36);
}

// The frontend that cancels from its interrupt handler, on the thread that is reading.
const Api* gSignalApi = nullptr;
SANE_Handle gSignalHandle = nullptr;
void cancelOnSignal(int) { gSignalApi->cancel(gSignalHandle); }

TEST_F(Harness, CancelFromASignalHandlerOnTheReadingThread)
{
    serve("TR5200D:sheets=2");
    openScanner();
    ASSERT_EQ(set("source", "ADF Duplex"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("resolution", 600), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    gSignalApi = &api_;
    gSignalHandle = handle_;
    struct sigaction action {}, previous {};
    action.sa_handler = cancelOnSignal;
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval once{{0, 0}, {0, 200000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &once, nullptr), 0);
    // Nothing in this loop allocates, so the handler may run anywhere in it.
    static SANE_Byte buffer[65536];
    std::size_t total = 0;
    SANE_Status s = SANE_STATUS_GOOD;
    while (s == SANE_STATUS_GOOD) {
        SANE_Int n = 0;
        s = api_.read(handle_, buffer, sizeof buffer, &n);
        total += static_cast<std::size_t>(n);
    }
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(s, SANE_STATUS_CANCELLED);
    EXPECT_LT(total, static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines));
    // The scanner was given back: the next sheet starts at once and scans in full.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(set("resolution", 100), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    std::vector<std::uint8_t> data;
    ASSERT_EQ(readPage(data), SANE_STATUS_EOF);
    ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(compare(data, p, false, false, host_->sheetsFed() - 1, 100), "");
}

// A scanner that stops answering a READ: the cancel returns at once and the waiting read ends with
// CANCELLED well before the driver's own time-out, whether the page is read directly or through
// the pipe.
TEST_F(Harness, CancelEndsAReadTheScannerNeverAnswers)
{
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "through the pipe" : "direct");
        serve("TR5200D:sheets=3,fault=read.0x00:2:hang");
        openScanner();
        ASSERT_EQ(set("source", "ADF"), SANE_STATUS_GOOD);
        ASSERT_EQ(set("resolution", 300), SANE_STATUS_GOOD);
        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        if (piped) {
            SANE_Int fd = -1;
            ASSERT_EQ(api_.get_select_fd(handle_, &fd), SANE_STATUS_GOOD);
        }
        std::chrono::steady_clock::time_point readEnded;
        SANE_Status readStatus = SANE_STATUS_GOOD;
        std::thread reader([&] {
            std::vector<std::uint8_t> data;
            readStatus = readPage(data, 65536);
            readEnded = std::chrono::steady_clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the reader is stuck by now
        const auto t0 = std::chrono::steady_clock::now();
        api_.cancel(handle_);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
        reader.join();
        EXPECT_EQ(readStatus, SANE_STATUS_CANCELLED);
        EXPECT_LT(readEnded - t0, std::chrono::seconds(1));

        // Nor do closing and leaving wait for the scanner.
        const auto t1 = std::chrono::steady_clock::now();
        api_.close(handle_);
        api_.exit();
        EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
        handle_ = nullptr;
        initialised_ = false;
        TearDown();
    }
}

// Cancels landing anywhere in the frontend's calls: from a signal handler on the scanning thread
// (a timer firing every few milliseconds) and from another thread. Nothing may hang, a cancel is
// never lost (a page ends with EOF or CANCELLED, never INVAL), and afterwards a page scans in full.
// SANE_STRESS_SECONDS sets how long each way runs (2 by default; the stress run takes longer).
std::atomic<int> gSignals{0};
void cancelOnTimer(int)
{
    gSignals.fetch_add(1);
    gSignalApi->cancel(gSignalHandle);
}

TEST_F(Harness, CancelsAtAnyPointNeverHangOrGetLost)
{
    const char* env = std::getenv("SANE_STRESS_SECONDS");
    const auto seconds = std::chrono::seconds(env != nullptr ? std::atoi(env) : 2);
    serve("TVB4Wide");
    openScanner();
    ASSERT_EQ(set("mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("resolution", 150), SANE_STATUS_GOOD);
    area(60, 60);
    gSignalApi = &api_;
    gSignalHandle = handle_;
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "signal handler" : "other thread");
        std::map<SANE_Status, int> starts, ends;
        std::atomic<bool> done{false};
        std::thread canceller;
        struct sigaction action {}, previous {};
        if (bySignal) {
            action.sa_handler = cancelOnTimer;
            action.sa_flags = SA_RESTART;
            ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
        } else {
            canceller = std::thread([this, &done] {
                for (unsigned i = 0; !done; ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(2000 + (i * 7919) % 10000));
                    api_.cancel(handle_);
                }
            });
        }
        const auto until = std::chrono::steady_clock::now() + seconds;
        std::vector<SANE_Byte> buffer(8192);
        for (unsigned round = 0; std::chrono::steady_clock::now() < until; ++round) {
            if (bySignal) {
                // Each page re-arms the timer: a first signal after 0.2 to 30 ms, then one every
                // 3 ms, so that they land in every call of the sequence.
                const auto first = static_cast<suseconds_t>(200 + (round * 7919) % 30000);
                itimerval timer{{0, 3000}, {0, first}};
                ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
            }
            // Calls a frontend makes between pages, which a cancel may interrupt as well.
            SANE_Parameters p{};
            EXPECT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
            (void)get("resolution");
            const SANE_Status started = api_.start(handle_);
            ++starts[started];
            if (started != SANE_STATUS_GOOD)
                continue;
            SANE_Status s = SANE_STATUS_GOOD;
            while (s == SANE_STATUS_GOOD) {
                SANE_Int n = 0;
                s = api_.read(handle_, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
            }
            ++ends[s];
        }
        if (bySignal) {
            itimerval off{};
            ::setitimer(ITIMER_REAL, &off, nullptr);
            ::sigaction(SIGALRM, &previous, nullptr);
        } else {
            done = true;
            canceller.join();
        }
        for (const auto& [status, count] : starts)
            EXPECT_TRUE(status == SANE_STATUS_GOOD || status == SANE_STATUS_CANCELLED)
                << "start: " << api_.strstatus(status) << " x" << count;
        for (const auto& [status, count] : ends)
            EXPECT_TRUE(status == SANE_STATUS_EOF || status == SANE_STATUS_CANCELLED)
                << "read: " << api_.strstatus(status) << " x" << count;
        // Cancels must have landed; where they land (in a start or in a read) depends on the
        // build's speed: under the sanitizers every start may take longer than the cancel's pace.
        EXPECT_GT(starts[SANE_STATUS_CANCELLED] + ends[SANE_STATUS_CANCELLED], 0);
        std::printf("%s: starts good %d cancelled %d, pages ended %d cancelled %d, signals %d\n",
                    bySignal ? "signal" : "thread", starts[SANE_STATUS_GOOD], starts[SANE_STATUS_CANCELLED],
                    ends[SANE_STATUS_EOF], ends[SANE_STATUS_CANCELLED], gSignals.load());

        // With the cancels over, a page scans in full.
        api_.cancel(handle_);
        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        std::vector<std::uint8_t> data;
        ASSERT_EQ(readPage(data), SANE_STATUS_EOF);
        SANE_Parameters p{};
        ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(compare(data, p, false, false, 0, 150), "");
    }
}

// Another program holding the scanner (here: a thread that holds the driver's access lock) makes
// the scanner busy, not missing: it stays listed, even for a backend started afresh, and open,
// start and exit answer well within a second instead of after the driver's lock waits.
TEST_F(Harness, ABusyScannerIsListedAndAnswersBusyAtOnce)
{
    serve("TR5200D:sheets=2");
    openScanner(); // lists the scanner once, which the backend remembers
    const std::string listed = name_;
    std::promise<void> taken;
    std::promise<void> giveBack;
    std::thread other([&] {
        auto lock = platform::NamedMutex::open(std::string(std::getenv("TOVARIN_OBJECT_SCOPE")) + "/TV_SCANNER");
        ASSERT_TRUE(lock);
        ASSERT_EQ(lock->wait(std::chrono::milliseconds(1000)), platform::WaitResult::Signalled);
        taken.set_value();
        giveBack.get_future().wait();
        lock->release();
    });
    taken.get_future().wait();
    auto within = [](auto&& call) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1);
    };
    EXPECT_TRUE(within([&] { EXPECT_EQ(api_.start(handle_), SANE_STATUS_DEVICE_BUSY); }));
    api_.close(handle_);
    handle_ = nullptr;
    for (const bool afresh : {false, true}) {
        SCOPED_TRACE(afresh ? "after exit and init" : "same backend");
        if (afresh) {
            EXPECT_TRUE(within([&] { api_.exit(); }));
            SANE_Int version = 0;
            ASSERT_EQ(api_.init(&version, nullptr), SANE_STATUS_GOOD);
        }
        const SANE_Device** list = nullptr;
        EXPECT_TRUE(within([&] { ASSERT_EQ(api_.get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD); }));
        ASSERT_NE(list[0], nullptr);
        EXPECT_EQ(std::string(list[0]->name), listed);
        EXPECT_EQ(std::string(list[0]->model), "TR5200D");
        EXPECT_TRUE(within([&] { EXPECT_EQ(api_.open(listed.c_str(), &handle_), SANE_STATUS_DEVICE_BUSY); }));
        handle_ = nullptr;
    }
    giveBack.set_value();
    other.join();
    // Once the other program is done the scanner opens and scans.
    openScanner();
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(readPage(data), SANE_STATUS_EOF);
}

// Below a sheet shorter than the scan area the page carries the feeder's background, read again
// for each mode and depth within one session: whole background pixels, in 16 bits as well.
TEST_F(Harness, PaddingBelowAShortSheetIsTheBackgroundOfEachModeAndDepth)
{
    serve("TR5200D:sheets=6,paper=2550x900"); // three inches long
    openScanner();
    ASSERT_EQ(set("source", "ADF"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("resolution", 75), SANE_STATUS_GOOD);
    const emulator::Rgb backing = emulator::findProfile("TR5200D")->frontBacking;
    struct Case {
        const char* mode;
        SANE_Word depth;
    };
    const Case cases[] = {{"Gray", 8}, {"Color", 8}, {"Color", 16}, {"Gray", 8}, {"Gray", 16}, {"Color", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.depth));
        ASSERT_EQ(set("mode", c.mode), SANE_STATUS_GOOD);
        ASSERT_EQ(set("depth", c.depth), SANE_STATUS_GOOD);
        area(100, 150);
        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
        std::vector<std::uint8_t> data;
        ASSERT_EQ(readPage(data), SANE_STATUS_EOF);
        ASSERT_EQ(data.size(), static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines));
        std::vector<std::uint16_t> pixel;
        if (p.format == SANE_FRAME_RGB)
            pixel = {backing.r, backing.g, backing.b};
        else
            pixel = {emulator::greyOf(backing, 3)};
        // The last line lies well below the sheet's end.
        const std::size_t bytes = static_cast<std::size_t>(p.depth) / 8;
        const std::uint8_t* line = data.data() + data.size() - static_cast<std::size_t>(p.bytes_per_line);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(p.bytes_per_line) / bytes; ++i) {
            std::uint16_t sample = line[i * bytes];
            if (bytes == 2)
                std::memcpy(&sample, line + 2 * i, 2); // native byte order, as the standard has it
            const std::uint16_t want = static_cast<std::uint16_t>(pixel[i % pixel.size()] * (bytes == 2 ? 257 : 1));
            if (sample != want && wrong++ == 0)
                ADD_FAILURE() << "sample " << i << " is " << sample << ", the background " << want;
        }
        EXPECT_EQ(wrong, 0u);
        api_.cancel(handle_); // ends the batch, so that the mode may change
    }
}

// A frontend's session in one process: Gray, Color, a Color page cancelled from a signal handler
// in the middle, and Gray again; each finished page equals its document, background below the
// sheet included, and ends with sane_cancel as frontends do after every page.
TEST_F(Harness, FrontendSessionWithACancelInTheMiddle)
{
    serve("TR5200D:sheets=4,paper=2550x2400"); // eight inches long
    openScanner();
    ASSERT_EQ(set("source", "ADF"), SANE_STATUS_GOOD);
    ASSERT_EQ(set("resolution", 150), SANE_STATUS_GOOD);
    const emulator::Rgb backing = emulator::findProfile("TR5200D")->frontBacking;
    gSignalApi = &api_;
    gSignalHandle = handle_;
    struct Step {
        const char* mode;
        bool cancelled;
    };
    for (const Step& step : {Step{"Gray", false}, Step{"Color", false}, Step{"Color", true}, Step{"Gray", false}}) {
        SCOPED_TRACE(std::string(step.mode) + (step.cancelled ? " cancelled" : ""));
        ASSERT_EQ(set("mode", step.mode), SANE_STATUS_GOOD);
        area(200, 250); // below the sheet's end
        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(api_.get_parameters(handle_, &p), SANE_STATUS_GOOD);
        const std::size_t pageBytes = static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines);
        std::vector<std::uint8_t> data;
        if (step.cancelled) {
            struct sigaction action {}, previous {};
            action.sa_handler = cancelOnSignal;
            action.sa_flags = SA_RESTART;
            ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
            // Once the first piece is in: the signal comes in the middle of the page.
            static SANE_Byte piece[4096];
            SANE_Int n = 0;
            ASSERT_EQ(api_.read(handle_, piece, sizeof piece, &n), SANE_STATUS_GOOD);
            itimerval once{{0, 0}, {0, 1000}};
            ASSERT_EQ(::setitimer(ITIMER_REAL, &once, nullptr), 0);
            SANE_Status s = SANE_STATUS_GOOD;
            std::size_t total = static_cast<std::size_t>(n);
            while (s == SANE_STATUS_GOOD) {
                s = api_.read(handle_, piece, sizeof piece, &n);
                total += static_cast<std::size_t>(n);
            }
            ::sigaction(SIGALRM, &previous, nullptr);
            EXPECT_EQ(s, SANE_STATUS_CANCELLED);
            EXPECT_LT(total, pageBytes);
        } else {
            ASSERT_EQ(readPage(data), SANE_STATUS_EOF);
            ASSERT_EQ(data.size(), pageBytes);
            EXPECT_EQ(compare(data, p, false, false, host_->sheetsFed() - 1, 150), "");
            const std::uint8_t* last = data.data() + pageBytes - static_cast<std::size_t>(p.bytes_per_line);
            if (p.format == SANE_FRAME_RGB)
                EXPECT_EQ(std::vector<std::uint8_t>(last, last + 3),
                          (std::vector<std::uint8_t>{backing.r, backing.g, backing.b}));
            else
                EXPECT_EQ(last[0], emulator::greyOf(backing, 3));
        }
        api_.cancel(handle_);
    }
}

TEST_F(Harness, ScannerFailuresBecomeTheirStatuses)
{
    struct Case {
        const char* device;
        SANE_Word dpi;
        SANE_Status atStart;
        SANE_Status atRead;
    };
    const Case cases[] = {
        {"TR5200D:sheets=0", 600, SANE_STATUS_NO_DOCS, SANE_STATUS_GOOD},
        {"TR5200D:fault=read.0x00:2:3/0x80/0x01", 600, SANE_STATUS_GOOD, SANE_STATUS_JAMMED},
        {"TR5200D:fault=read.0x00:2:nodevice", 600, SANE_STATUS_GOOD, SANE_STATUS_IO_ERROR},
        // "Not ready" and "no paper" in the middle of a page lose the page: not the end of a batch.
        {"TR5200D:fault=read.0x00:2:2/0x04/0x01", 600, SANE_STATUS_GOOD, SANE_STATUS_IO_ERROR},
        {"TR5200D:fault=read.0x00:2:2/0x3a/0x00", 600, SANE_STATUS_GOOD, SANE_STATUS_IO_ERROR},
        {"TVB4Wide:lamp=failed", 75, SANE_STATUS_IO_ERROR, SANE_STATUS_GOOD},
        {"TVB4Wide:lamp=warm:3", 75, SANE_STATUS_GOOD, SANE_STATUS_EOF}, // the start waits for the lamp
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        serve(c.device);
        openScanner();
        ASSERT_EQ(set("resolution", c.dpi), SANE_STATUS_GOOD);
        EXPECT_EQ(api_.start(handle_), c.atStart);
        if (c.atStart == SANE_STATUS_GOOD) {
            std::vector<std::uint8_t> data;
            EXPECT_EQ(readPage(data), c.atRead);
            SANE_Byte byte = 0;
            SANE_Int n = -1;
            if (c.atRead != SANE_STATUS_EOF) {
                EXPECT_EQ(api_.read(handle_, &byte, 1, &n), SANE_STATUS_INVAL); // the scan is over
            }
        }
        TearDown();
        handle_ = nullptr;
        initialised_ = false;
    }
}

} // namespace
} // namespace tovarin::sane
