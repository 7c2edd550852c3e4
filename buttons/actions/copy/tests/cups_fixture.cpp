// A private CUPS server for print tests, and poppler-utils as the independent reader of its output.
#include "cups_fixture.h"

#include "platform/process.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a throwaway print server for a test and reads back what it printed. The constructor builds
// a folder tree, writes both configuration files into it, starts cupsd and waits for its socket
// before pointing the CUPS client settings at it; the destructor undoes this in reverse. Each
// queue writes to one fixed file under out, so a result has to be moved aside before the next job
// prints, which takeOutput and releaseHeldJobs do with a shared counter. The free functions at the
// end start poppler tools and turn their text or pixels into values a test can compare.
extern char** environ;

namespace tovarin::buttons::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Turns a program that did not start or exited non-zero into an exception, so setup steps need no
// checks of their own.
void run(const std::vector<std::string>& argv) {
    const auto r = platform::runProcess(argv);
    if (!r.started || r.exitCode != 0)
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.exitCode) + ") " + r.error);
}

// A successful connect is the proof of readiness: the socket file alone may exist before anything
// listens on it. The connection is closed at once, without sending a request.
bool socketAnswers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

PrivateCups::PrivateCups() {
    std::string templ = (fs::temp_directory_path() / "tovarin-cups-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so templ holds the real folder name
    // afterwards. It creates the folder with access for the owner only.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    // The server drops to its user for filters and backends: they must reach the folder.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char* dir : {"spool/tmp", "cache", "state", "log", "out", "ppd"})
        fs::create_directories(root_ / dir);
    // Writable for everyone because the backend that creates the PDF may run as another user. The
    // sticky bit still lets this process, as owner of the folder, rename those files.
    fs::permissions(root_ / "out", fs::perms::all | fs::perms::sticky_bit);

    std::string user, groupName, systemGroup;
    if (::geteuid() == 0) {
        user = "lp", groupName = "lp", systemGroup = "root"; // the group and the system group must differ
    } else {
        // Without root, cupsd cannot switch to another account, so the configuration names the
        // user and group the test already runs as.
        const passwd* pw = ::getpwuid(::geteuid());
        const ::group* gr = ::getgrgid(::getegid());
        if (pw == nullptr || gr == nullptr) throw std::runtime_error("unknown user");
        user = pw->pw_name, groupName = gr->gr_name, systemGroup = gr->gr_name;
    }
    const std::string r = root_.string();
    std::ofstream(root_ / "cupsd.conf")
        << "Listen " << socket() << "\n"
        << "Browsing No\nWebInterface No\nDefaultAuthType None\n"
           "PreserveJobFiles Yes\nLogLevel warn\n"
           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
           "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
           "</Policy>\n";
    std::ofstream(root_ / "cups-files.conf")
        << "User " << user << "\nGroup " << groupName << "\nSystemGroup " << systemGroup << "\nServerRoot "
        << r << "\nRequestRoot " << r << "/spool\nTempDir " << r << "/spool/tmp\nCacheDir " << r
        << "/cache\nStateDir " << r << "/state\nAccessLog " << r << "/log/access_log\nErrorLog " << r
        << "/log/error_log\nPageLog " << r << "/log/page_log\nFileDevice Yes\n";
    const std::string conf = (root_ / "cupsd.conf").string();
    const std::string files = (root_ / "cups-files.conf").string();
    // With -t cupsd only checks the configuration and exits, so a mistake in it throws here
    // instead of showing up as a socket timeout later.
    run({"cupsd", "-t", "-c", conf, "-s", files});

    // -f keeps cupsd in the foreground, so pid_ is the server itself and can be signalled and
    // waited for.
    std::vector<std::string> argv = {"cupsd", "-f", "-c", conf, "-s", files};
    // These pointers refer into the strings of argv, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, "cupsd", nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        throw std::runtime_error("cupsd did not start");
    }
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!socketAnswers(socket())) {
        // A constructor that throws gets no destructor call, so the child has to be ended and
        // reaped here.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("cupsd did not open its socket");
        }
        std::this_thread::sleep_for(50ms);
    }
    // Saved before the overwrite below. An empty optional means the variable was not set, and the
    // destructor then unsets it instead of restoring a value.
    if (const char* old = std::getenv("CUPS_SERVER")) oldServer_ = old;
    ::setenv("CUPS_SERVER", socket().c_str(), 1);
    cupsSetServer(socket().c_str());
}

PrivateCups::~PrivateCups() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // A signal can interrupt the wait, so it is repeated. The server must be gone before its
        // folder is deleted, or it could still be writing there.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (oldServer_)
        ::setenv("CUPS_SERVER", oldServer_->c_str(), 1);
    else
        ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path PrivateCups::addPdfQueue(const std::string& name) {
    const fs::path out = root_ / "out" / (name + ".pdf");
    run({"lpadmin", "-p", name, "-E", "-v", "file://" + out.string(), "-m",
         "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"});
    return out;
}

void PrivateCups::setDefault(const std::string& name) {
    run({"lpadmin", "-d", name});
}

// Polls every 100 ms and checks the queue before the deadline, so even a zero timeout gets one
// look. A failed query returns a negative count, which is not taken for idle and is retried until
// the deadline.
bool PrivateCups::waitIdle(const std::string& queue, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        cups_job_t* jobs = nullptr;
        // The 0 asks for the jobs of all users. Held jobs count as active too, so a queue under
        // holdJobs does not become idle until they are released.
        const int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
        cupsFreeJobs(active > 0 ? active : 0, jobs);
        if (active == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::optional<fs::path> PrivateCups::takeOutput(const std::string& queue) {
    if (!waitIdle(queue)) return std::nullopt;
    const fs::path out = root_ / "out" / (queue + ".pdf");
    std::error_code ec;
    if (!fs::exists(out, ec)) return std::nullopt;
    // The counter is shared by all queues: after a-1.pdf, the first file taken from queue b is
    // b-2.pdf.
    const fs::path kept = root_ / "out" / (queue + "-" + std::to_string(++taken_) + ".pdf");
    fs::rename(out, kept);
    return kept;
}

void PrivateCups::holdJobs(const std::string& queue) {
    run({"lpadmin", "-p", queue, "-o", "job-hold-until-default=indefinite"});
}

// Works from one snapshot of job ids, so jobs that arrive during the loop are not released. Ids
// grow with submission, hence sorting them gives oldest first.
std::vector<fs::path> PrivateCups::releaseHeldJobs(const std::string& queue) {
    const auto activeIds = [&queue] {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
        std::vector<int> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(jobs[i].id);
        cupsFreeJobs(count > 0 ? count : 0, jobs);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<fs::path> outputs;
    for (const int id : activeIds()) {
        run({"lp", "-i", queue + "-" + std::to_string(id), "-H", "resume"});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto ids = activeIds();
            // Watches this one id, because the jobs still held keep the queue from ever looking
            // idle to waitIdle.
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job did not finish");
            std::this_thread::sleep_for(100ms);
        }
        const fs::path out = root_ / "out" / (queue + ".pdf");
        std::error_code ec;
        // A job that ended without writing a file is skipped, so the result can be shorter than
        // the list of jobs.
        if (!fs::exists(out, ec)) continue;
        const fs::path kept = root_ / "out" / (queue + "-" + std::to_string(++taken_) + ".pdf");
        fs::rename(out, kept);
        outputs.push_back(kept);
    }
    return outputs;
}

std::string PrivateCups::defaultOption(const std::string& queue, const std::string& name) const {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
    if (dest == nullptr) return {};
    const char* value = cupsGetOption(name.c_str(), dest->num_options, dest->options);
    // Copied before the free below, since value points into dest. An unknown queue and an unset
    // option both give an empty string.
    std::string result = value != nullptr ? value : "";
    cupsFreeDests(1, dest);
    return result;
}

std::vector<std::string> PrivateCups::pageLog() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "log" / "page_log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string capture(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on descriptor 1, so the child keeps only that copy of the pipe.
    // Once the parent closes its own write end, the read loop sees end of file when the child
    // exits.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        // Drains the pipe before waiting: a child with more output than the pipe holds would
        // otherwise block and never exit.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    int status = 0;
    // After a failed spawn there is no child, and the short circuit skips waitpid. A non-zero exit
    // discards the output already read.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return out;
}

// When a tool fails, capture gives an empty text and the matching facts keep their defaults: 0
// pages, no images.
PdfFacts inspectPdf(const fs::path& pdf) {
    PdfFacts facts;
    std::istringstream info(capture({"pdfinfo", pdf.string()}));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("Pages:", 0) == 0) facts.pages = std::stoi(line.substr(6));
        if (line.rfind("Page size:", 0) == 0) {
            // "Page size: 595 x 842 pts" leaves "595 x 842 pts" after the ten-character label,
            // giving width 595 and height 842.
            std::istringstream size(line.substr(10));
            std::string x;
            size >> facts.widthPt >> x >> facts.heightPt;
        }
    }
    // pdfimages -list: two header lines, then one line per image; the colour space is column 6.
    std::istringstream images(capture({"pdfimages", "-list", pdf.string()}));
    std::string line;
    for (int i = 0; i < 2 && std::getline(images, line); ++i) {
    }
    while (std::getline(images, line)) {
        std::istringstream cols(line);
        std::vector<std::string> fields;
        for (std::string col; cols >> col;)
            fields.push_back(col);
        // page num type width height color comp bpc enc ...
        if (fields.size() < 9) continue;
        facts.imageColours.push_back(fields[5]);
        facts.imageEncodings.push_back(fields[8]);
    }
    return facts;
}

std::optional<InkBox> inkBox(const fs::path& pdf, int page, int dpi) {
    // With -singlefile pdftoppm adds no page number, so the output is exactly the prefix plus
    // .pgm.
    const fs::path prefix = pdf.parent_path() / (pdf.stem().string() + "-render");
    if (!platform::runProcess({"pdftoppm", "-gray", "-r", std::to_string(dpi), "-f", std::to_string(page),
                               "-l", std::to_string(page), "-singlefile", pdf.string(), prefix.string()})
             .started)
        return std::nullopt;
    std::ifstream in(prefix.string() + ".pgm", std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    // One whitespace byte separates the PGM header from the pixels; left unread, it would shift
    // every pixel by one.
    in.get();
    if (magic != "P5" || width <= 0 || height <= 0 || maxval != 255) return std::nullopt;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    if (!in) return std::nullopt;
    // Starting values lie outside the image, so the first ink pixel sets all four; right still at
    // -1 means a blank page. Grey values from 200 to 255 count as paper.
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)] < 200) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    if (right < 0) return std::nullopt;
    const double d = dpi;
    // The +1 gives the outer edge of the last pixel: at 100 dpi, ink in columns 50 to 149 spans
    // 0.5 to 1.5 inches.
    return InkBox{left / d, top / d, (right + 1) / d, (bottom + 1) / d};
}

} // namespace tovarin::buttons::testing
