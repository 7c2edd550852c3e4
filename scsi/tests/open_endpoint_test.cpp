// Opening device nodes that are not served: each kind of wrong node gives an error, never an endpoint.
#include "scsi/open_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/unique_fd.h"

namespace tovarin::scsi {
namespace {

class OpenEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "tovarin-scsi-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(OpenEndpoint, RefusesWhatIsNeitherServerSocketNorScsiGeneric) {
    std::ofstream(dir_ / "Scanner1") << "not a device";
    std::filesystem::create_directory(dir_ / "Scanner2");
    // A socket whose server has gone: the file stays behind but nothing accepts.
    {
        platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, (dir_ / "Scanner3").c_str());
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    for (auto node : {dir_ / "Scanner0", dir_ / "Scanner1", dir_ / "Scanner2", dir_ / "Scanner3",
                      std::filesystem::path("/dev/null")}) {
        std::error_code ec;
        EXPECT_FALSE(openEndpoint(node, ec)) << node;
        EXPECT_TRUE(ec) << node;
    }
}

} // namespace
} // namespace tovarin::scsi
