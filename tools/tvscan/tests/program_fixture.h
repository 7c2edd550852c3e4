// Runs tvscan as users do, with private locations (home, device folder, runtime folder,
// temporary folder, lock scope) for each test, and collects its exit status and output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::tvscan {

// Starts tvscan with fork and execv instead of a shell, so arguments need no quoting and a test
// can get the child's pid. The child changes its own environment, sends its output to two files
// and becomes tvscan; the parent calls the optional hook, waits, and returns the exit status with
// both texts. A test that needs scope_ or osVersion_ sets them before calling run.
struct Outcome {
    // No finished run gives -1, as exit statuses are 0 to 255.
    int exit = -1;
    std::string out, err;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        // The pid separates test processes running side by side, the counter the tests within one.
        tag_ = "tvscan-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        dir_ = std::filesystem::temp_directory_path() / tag_;
        std::filesystem::remove_all(dir_);
        for (const char* sub : {"home", "dev", "run", "tmp", "out"})
            std::filesystem::create_directories(dir_ / sub);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Starts tvscan with private locations; `onStart` runs in the parent with the child's pid.
    Outcome run(std::vector<std::string> args, const std::function<void(pid_t)>& onStart = {})
    {
        const auto outFile = dir_ / "stdout", errFile = dir_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("TOVARIN_HOME", (dir_ / "home").c_str(), 1);
            ::setenv("TOVARIN_DEVICE_DIR", (dir_ / "dev").c_str(), 1);
            ::setenv("TOVARIN_SYSTEM_DIR", (dir_ / "home").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
            ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
            ::setenv("TOVARIN_OS_VERSION", osVersion_.c_str(), 1);
            // Version 98 reaches the scanner through the ASPI manager, which lives beside the driver.
            if (osVersion_ == "98")
                ::setenv("TOVARIN_SYSTEM_DIR", std::filesystem::path(SCANLINK32_LIBRARY).parent_path().c_str(), 1);
            if (!scope_.empty())
                ::setenv("TOVARIN_OBJECT_SCOPE", scope_.c_str(), 1);
            ::dup2(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            // Relative output names then land in the folder that outputs lists.
            if (::chdir((dir_ / "out").c_str()) != 0)
                std::_Exit(120);
            std::vector<std::string> all{TVSCAN_PROGRAM, "--library", SCANLINK32_LIBRARY, "--no-progress"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // The pointers refer into the strings of all, which must not change before execv.
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // _Exit keeps the child from running the exit handlers it inherited from the test
            // process; 121 means execv failed, 120 that chdir did.
            std::_Exit(121);
        }
        // The hook runs before waitpid, so the pid stays reserved and can be signalled even if the
        // child has already ended.
        if (onStart)
            onStart(pid);
        int st = 0;
        ::waitpid(pid, &st, 0);
        Outcome r;
        // A child killed by a signal is reported as shells do, for example 128 + 9 = 137.
        r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(outFile);
        r.err = slurp(errFile);
        return r;
    }

    // Hooks may call this while tvscan is still writing and then see only the text so far.
    static std::string slurp(const std::filesystem::path& p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<std::string> outputs() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "out"))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified, so names are sorted for comparison with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string tag_;
    std::string scope_;
    std::string osVersion_ = "xp";
    std::filesystem::path dir_;
};

} // namespace tovarin::tvscan
