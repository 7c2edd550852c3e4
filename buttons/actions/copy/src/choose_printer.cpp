// Choosing the printer of the copy action among the spooler's printers.
#include "copy/copy_action.h"

#include <cups/cups.h>

#include <algorithm>
#include <cctype>

namespace tovarin::buttons {

namespace {

// Picks the printer for a copy run from the stored name and the spooler's list. ChoosePrinter
// reads the setting, then asks the catalog either for the default or for a match, and answers with
// a name or with a warning and nullopt. The CUPS catalog fetches the destinations anew on each
// call, so it keeps no state between calls.
constexpr int kNoPrinterDriver = 10013;
constexpr int kPrinterDriverBroken = 10201;
constexpr std::size_t kStoredNameBytes = 128;

// The size test comes first because std::equal takes its length from the first range alone. The
// casts matter because std::tolower is undefined for negative char values.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

class CupsCatalog : public PrinterCatalog {
  public:
    std::string defaultPrinter() const override {
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        std::string name;
        for (int i = 0; i < count; ++i)
            if (dests[i].is_default && dests[i].instance == nullptr) name = dests[i].name;
        cupsFreeDests(count, dests);
        return name;
    }
    std::vector<std::string> printers() const override {
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        std::vector<std::string> names;
        // An instance is a saved set of options for the same queue, so skipping instances lists
        // the queue itself only.
        for (int i = 0; i < count; ++i)
            if (dests[i].instance == nullptr) names.emplace_back(dests[i].name);
        cupsFreeDests(count, dests);
        return names;
    }
};

} // namespace

std::unique_ptr<PrinterCatalog> CupsPrinterCatalog() {
    return std::make_unique<CupsCatalog>();
}

std::optional<std::string> ChoosePrinter(SettingsKey& copyKey, const PrinterCatalog& catalog, Host& host,
                                         const StringTable& strings, bool ntFamily) {
    const auto refuse = [&](int id) -> std::optional<std::string> {
        host.message(strings.text(id), kMbIconWarning);
        return std::nullopt;
    };
    // An absent value is treated like an empty one.
    const std::string stored = copyKey.readText("Current Printer", kStoredNameBytes).value_or("");

    if (stored.empty()) {
        std::string name = catalog.defaultPrinter();
        // The 9x spooler lists names of two characters or fewer for printers that do not work.
        if (name.empty() || (!ntFamily && name.size() <= 2)) return refuse(kNoPrinterDriver);
        // Written only after the checks, so a refused name never reaches the settings.
        copyKey.writeText("Current Printer", name);
        return name;
    }

    // The spooler's spelling is returned, not the stored one: a stored "office" yields "Office".
    for (const auto& name : catalog.printers())
        if (sameIgnoringCase(name, stored)) return name;

    // The stored printer is gone: the default serves this time, the setting stays as it is.
    std::string name = catalog.defaultPrinter();
    if (name.empty()) return refuse(kNoPrinterDriver);
    // Here a short name such as "LP" gets its own message, while with no stored name it shares the
    // one for a missing default.
    if (!ntFamily && name.size() <= 2) return refuse(kPrinterDriverBroken);
    return name;
}

} // namespace tovarin::buttons
