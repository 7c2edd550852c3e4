// The one driver loader: which library it accepts, and what it says when it cannot bind.
#include "tools/driver_api.h"

#include <gtest/gtest.h>

namespace tovarin::tools {
namespace {

// Runs load() over a table of libraries and required names, with a fresh DriverApi for each row so
// that no slot is left from the row before. Rows that load must have bound calls nobody asked for;
// refused rows must give the expected reason and leave InitializeDriver null.
TEST(DriverApi, BindsByNameAndRefusesWhatIsMissing)
{
    struct Case {
        const char* name;
        std::string library;
        std::vector<std::string> required;
        bool loads;
        std::string error; // part of the reason
    };
    // WNASPI32_LIBRARY does load, so its row fails at binding: with no names required, the first
    // missing call in binding order, InitializeDriver, is the one reported. The last row fails
    // earlier, at loading, and its reason has to contain the path.
    const std::vector<Case> cases = {
        {"the driver, every call", SCANLINK32_LIBRARY, {}, true, ""},
        {"the driver, the calls a scan needs", SCANLINK32_LIBRARY, {"InitializeDriver", "StartScan"}, true, ""},
        {"a required call the driver lacks", SCANLINK32_LIBRARY, {"InitializeDriver", "SearchPushButton"}, false,
         std::string(SCANLINK32_LIBRARY) + ": the driver library has no SearchPushButton"},
        {"another library", WNASPI32_LIBRARY, {}, false,
         std::string(WNASPI32_LIBRARY) + ": the driver library has no InitializeDriver"},
        {"no such file", "/nonexistent/libscanlink32.so", {}, false, "/nonexistent/libscanlink32.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverApi api;
        std::string error;
        EXPECT_EQ(api.load(c.library, error, c.required), c.loads) << error;
        if (c.loads) {
            EXPECT_NE(api.InitializeDriver, nullptr);
            EXPECT_NE(api.StartScan, nullptr);
            EXPECT_NE(api.SetGammaTable, nullptr) << "calls not asked for are bound too";
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(api.InitializeDriver, nullptr) << "a refused library leaves no call bound";
        }
    }
}

} // namespace
} // namespace tovarin::tools
