// The in-process virtual scanner: served over the device folder so that the driver reaches it
// exactly as it reaches a scanner node, and asked afterwards what each page must hold.
#include "virtual_host.h"

#include "emulator/device_factory.h"
#include "emulator/virtual_scanner.h"
#include "tvemu/server.h"

#include "platform/named_objects.h"
#include "platform/scanner_object_names.h"

#include <cstdlib>
#include <numeric>
#include <sstream>
#include <unistd.h>

namespace tovarin::tvscan {

// Scales both grids to whole units: with g the common divisor, a source sample spans target/g
// units and an output sample source/g. From 300 to 200 that is d = 2 and s = 3, so output 1 covers
// units 0 to 3 and becomes (2 * src[1] + 1 * src[2]) / 3, and output 2 covers 3 to 6 and becomes
// (1 * src[2] + 2 * src[3]) / 3. Sample 0 lies outside this grid, which is why the intervals start
// at (r - 1) * d and (j - 1) * s.
std::vector<std::uint8_t> reduceByArea(const std::vector<std::uint8_t>& in, std::uint32_t count,
                                       std::uint32_t outCount, std::uint32_t unit, std::uint32_t rows,
                                       std::uint32_t source, std::uint32_t target)
{
    const std::uint32_t g = std::gcd(source, target);
    const std::uint64_t d = target / g, s = source / g; // a source sample is d wide, an output one s
    std::vector<std::uint8_t> out(std::size_t{rows} * outCount * unit);
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint8_t* src = in.data() + std::size_t{row} * count * unit;
        std::uint8_t* dst = out.data() + std::size_t{row} * outCount * unit;
        // The test of outCount keeps an empty output row from being written to, as out then has no
        // bytes.
        for (std::uint32_t k = 0; k < unit && outCount > 0; ++k)
            dst[k] = src[k];
        std::uint32_t first = 1;
        for (std::uint32_t j = 1; j < outCount; ++j) {
            const std::uint64_t lo = (j - 1) * s, hi = j * s;
            // Skips source samples that end at or before lo. Since lo grows with j, first never
            // has to move back, but a sample that straddles two outputs stays current for both,
            // like src[2] in the 300 to 200 case.
            while (first < count && first * d <= lo)
                ++first;
            for (std::uint32_t k = 0; k < unit; ++k) {
                std::uint64_t sum = 0;
                for (std::uint32_t r = first; r < count && (r - 1) * d < hi; ++r) {
                    const std::uint64_t a = std::max<std::uint64_t>((r - 1) * d, lo), b = std::min<std::uint64_t>(r * d, hi);
                    sum += (b - a) * src[std::size_t{r} * unit + k];
                }
                // Dividing once, after the whole sum, truncates once for each output byte;
                // dividing each term would lose more.
                dst[std::size_t{j} * unit + k] = static_cast<std::uint8_t>(sum / s);
            }
        }
    }
    return out;
}

// The server's handle on one device: forwards every command, and tells the host when it goes.
class VirtualHost::Tracked final : public scsi::Endpoint {
public:
    // Registers the device with the host as a plain pointer while this object keeps the ownership.
    // The order of registration matters, because served() takes the first entry.
    Tracked(VirtualHost& host, std::unique_ptr<emulator::VirtualScanner> device)
        : host_(host), device_(std::move(device))
    {
        host_.live_.push_back(device_.get());
    }
    // The body runs before device_ is destroyed, so the host drops its pointer while the device
    // still exists. The host and its live_ list must therefore outlive this object.
    ~Tracked() override { std::erase(host_.live_, device_.get()); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction d, std::span<std::uint8_t> data) override
    {
        return device_->execute(cdb, d, data);
    }
    scsi::Address address() const override { return device_->address(); }
    void setTimeout(std::chrono::milliseconds t) override { device_->setTimeout(t); }
    std::chrono::milliseconds timeout() const override { return device_->timeout(); }

private:
    VirtualHost& host_;
    std::unique_ptr<emulator::VirtualScanner> device_;
};

// Sets up in a fixed order: the folder, the environment that points to it, the server, then a
// check that a scanner is really being served. Each early return after the first line destroys the
// partly built host, and its destructor removes what was made so far.
std::unique_ptr<VirtualHost> VirtualHost::start(const std::string& spec, std::string& error)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<VirtualHost> host(new VirtualHost());
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string pattern = (base / "tvscan-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on pattern holds the name of the
    // folder it created.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a private device folder in " + base.string();
        return nullptr;
    }
    // Set only once the folder exists, since the destructor deletes whatever dir_ names.
    host->dir_ = pattern;
    ::setenv("TOVARIN_DEVICE_DIR", host->dir_.c_str(), 1);
    // A scope of its own keeps the run from waiting for a real scanner's lock; one given by the
    // caller is kept.
    const char* given = std::getenv("TOVARIN_OBJECT_SCOPE");
    host->ownScope_ = given == nullptr || *given == '\0';
    ::setenv("TOVARIN_OBJECT_SCOPE", ("tvscan-virtual-" + std::to_string(::getpid())).c_str(), 0);

    tvemu::ServerConfig config;
    config.deviceDir = host->dir_;
    config.buses.push_back(tvemu::BusConfig{0, {tvemu::DeviceConfig{2, spec}}});
    // The factory below keeps this plain pointer. The object stays at the same heap address when
    // the unique_ptr is returned, and the host owns the server that holds the factory.
    VirtualHost* self = host.get();
    host->server_ = std::make_unique<tvemu::Server>(
        config, [self](std::string_view deviceSpec, std::string& why) -> std::unique_ptr<scsi::Endpoint> {
            std::unique_ptr<scsi::Endpoint> device = emulator::createDevice(deviceSpec, why);
            auto* scanner = dynamic_cast<emulator::VirtualScanner*>(device.get());
            // A device of another kind, or none at all, is passed on unwrapped. It never enters
            // live_, which is how the check after the server's start notices it.
            if (scanner == nullptr)
                return device;
            // Ownership moves from the Endpoint pointer to a VirtualScanner pointer on the same
            // object; without the release both would delete it.
            device.release();
            return std::make_unique<Tracked>(*self, std::unique_ptr<emulator::VirtualScanner>(scanner));
        });
    if (!host->server_->start(error))
        return nullptr;
    // Relies on the factory having run by the time the server's start returns.
    if (host->served() == nullptr) {
        error = "the virtual device \"" + spec + "\" is not a scanner";
        return nullptr;
    }
    return host;
}

VirtualHost::~VirtualHost()
{
    if (server_)
        server_->stop();
    // Must happen here and not be left to the members' own destruction: live_ is declared after
    // server_ and would go first, and each Tracked still erases itself from live_ as the server
    // lets go of it.
    server_.reset();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ec);
    // The run's own shared objects are nobody else's: their names go with it (what this process
    // still maps stays valid).
    if (ownScope_) {
        using namespace platform;
        for (const char* name : {kAccessMutexName, kScanFlagName})
            NamedMutex::unlink(scopedObjectName(name));
        NamedEvent::unlink(scopedObjectName(kAccessEventName));
        SharedCounter::unlink(scopedObjectName(kAttachCounterName));
        SharedRecord::unlink(scopedObjectName(kBatchClaimName));
        UseMark::unlink(scopedObjectName(kDriverUseName));
    }
}

// Dereferences served() without a test, as start() hands out no host whose list is empty.
unsigned VirtualHost::sheetsFed() const { return served()->sheetsFed(); }

std::string VirtualHost::compare(const Page& page, bool rear, unsigned sheet) const
{
    const emulator::VirtualScanner* scanner = served();
    if (!scanner->window())
        return "the scanner received no window";
    const emulator::PageGeometry geo = emulator::geometryOf(*scanner->window());
    const emulator::Image img = scanner->expectedPage(geo, rear ? emulator::Side::Rear : emulator::Side::Front, sheet);
    std::vector<std::uint8_t> want;
    if (geo.xRes == page.dpi && geo.yRes == page.dpi) {
        // Only the lines the page has are compared: a page of 100 lines takes the first 100 of the
        // rendering. If the rendering is shorter, all of it is taken and the size check below
        // reports the difference.
        want.assign(img.data.begin(), img.data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                            img.data.size(), std::size_t{page.lines} * img.bytesPerLine)));
    } else {
        // Scanned finer than asked and reduced on the host: X within each line, then Y.
        const std::uint32_t unit = static_cast<std::uint32_t>(geo.channels() * geo.sampleBits / 8);
        // One channel of 1 bit gives 1 * 1 / 8 = 0, and the averaging works on whole bytes.
        if (unit == 0)
            return "the scanner delivered sub-byte samples for a page reduced on the host";
        const auto x = reduceByArea(img.data, geo.pixels, page.pixels, unit, geo.lines, geo.xRes, page.dpi);
        const std::uint32_t bpl = page.pixels * unit;
        // reduceByArea works along rows only, so the image is turned on its side for the Y step:
        // each byte column becomes a row of geo.lines bytes. With a unit of 1 the channels stay
        // apart, because each has its own column. X must come before Y, as both steps truncate and
        // the other order could give different bytes.
        std::vector<std::uint8_t> columns(x.size());
        for (std::uint32_t y = 0; y < geo.lines; ++y)
            for (std::uint32_t b = 0; b < bpl; ++b)
                columns[std::size_t{b} * geo.lines + y] = x[std::size_t{y} * bpl + b];
        const auto yr = reduceByArea(columns, geo.lines, page.lines, 1, bpl, geo.yRes, page.dpi);
        want.resize(std::size_t{bpl} * page.lines);
        for (std::uint32_t b = 0; b < bpl; ++b)
            for (std::uint32_t y = 0; y < page.lines; ++y)
                want[std::size_t{y} * bpl + b] = yr[std::size_t{b} * page.lines + y];
    }
    // Has to come before the byte loop, which indexes page.data up to want.size().
    if (want.size() != page.data.size()) {
        std::ostringstream s;
        s << "size " << page.data.size() << " bytes, the document gives " << want.size();
        return s.str();
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] != page.data[i]) {
            std::ostringstream s;
            s << "line " << i / page.bytesPerLine << " byte " << i % page.bytesPerLine << " is "
              << int{page.data[i]} << ", the document gives " << int{want[i]};
            return s.str();
        }
    }
    return {};
}

} // namespace tovarin::tvscan
