// page_steps_bench: what the document steps cost the host per 300-dpi A4 page, against the one second
// a 60-pages-a-minute scanner takes to deliver it, and recognition against the tesseract command.
#include "imaging/blank_page.h"
#include "imaging/deskew.h"
#include "imaging/ocr.h"
#include "imaging/orientation.h"

#include "test_documents.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

using namespace tovarin::imaging;
using tovarin::imaging::testing::LoadPnm;
using tovarin::imaging::testing::LoadWords;
using tovarin::imaging::testing::MakeDocuments;
using tovarin::imaging::testing::TempDir;
using tovarin::imaging::testing::WordsFoundInOrder;

namespace {

constexpr double kDevicePage = 1.0; // seconds a page at 60 pages a minute

// Counts only the calling thread's processor time, so waiting and other programs' work stay out.
// Work handed to other threads is missed too, which is why recognition is measured with
// ProcessCpu.
double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The whole process: recognition's own threads, should it start any, count too.
double ProcessCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User plus system time of children that have ended and been waited for. The difference around a
// std::system call is therefore the cost of that command, including the shell that ran it.
double ChildrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Figure {
    // Starting values that the first run replaces on both sides, and that let main merge figures
    // from several rounds with min and max.
    double best = 1e30, worst = 0;
};

// Best and worst processor time of `runs` runs of `work`, measured by `clock`.
Figure Measure(int runs, const std::function<void()>& work, double (*clock)() = ThreadCpu) {
    Figure f;
    for (int i = 0; i < runs; ++i) {
        // The clock is passed in, so the same loop can charge this thread, the whole process or
        // finished child processes.
        const double t0 = clock();
        work();
        const double t = clock() - t0;
        f.best = std::min(f.best, t);
        f.worst = std::max(f.worst, t);
    }
    return f;
}

// The spread is the slowest run's excess over the fastest: 0.20 s and 0.25 s print as 25 %. The
// best time must not be zero, as it is the divisor.
void Print(const char* what, const Figure& f) {
    std::printf("  %-34s %7.3f s  (spread %3.0f %%)  %5.2f of the device page time\n", what, f.best,
                100.0 * (f.worst - f.best) / f.best, f.best / kDevicePage);
}

// Drops the line structure but keeps the order, to match the flat list of rendered words that main
// compares it with.
std::vector<std::string> Flatten(const TextLayer& text) {
    std::vector<std::string> words;
    for (const auto& line : text.lines)
        for (const auto& w : line) words.push_back(w.text);
    return words;
}

} // namespace

int main() {
    TempDir dir;
    // An empty string means success; otherwise it holds the message to print.
    const std::string err = MakeDocuments(dir.path(), {"text text.pgm --seed 7 --angle 3 --extras specks",
                                                       "text text.png --seed 7 --angle 3 --extras specks",
                                                       "blank blank.pgm --seed 8 --extras specks,bleed,holes,shadow"});
    if (!err.empty()) {
        std::fprintf(stderr, "page_steps_bench: %s\n", err.c_str());
        return 1;
    }
    const PageBitmap text = LoadPnm(dir.path() / "text.pgm", 300);
    const PageBitmap blank = LoadPnm(dir.path() / "blank.pgm", 300);
    std::vector<std::string> rendered;
    for (const auto& line : LoadWords(dir.path() / "text.pgm.words")) rendered.insert(rendered.end(), line.begin(), line.end());
    if (!text.Allocated() || !blank.Allocated()) {
        std::fprintf(stderr, "page_steps_bench: cannot load the generated pages\n");
        return 1;
    }
    // Gathers every failed check. The run goes on, so all the figures are still printed, and the
    // exit status becomes 1 at the end.
    bool wrong = false;
    std::printf("Host processor time per 300-dpi A4 grey page (%d x %d), best of several runs, against the\n"
                "%.1f s a 60-pages-a-minute scanner takes per page:\n",
                text.Width(), text.Height(), kDevicePage);

    BlankPageVerdict onText, onBlank;
    Print("blank detection, text page", Measure(5, [&] { onText = DetectBlankPage(text); }));
    Print("blank detection, blank page", Measure(5, [&] { onBlank = DetectBlankPage(blank); }));
    // Checks both directions: a detector that gave the same answer for every page would fail one
    // of them.
    wrong |= onText.blank || !onBlank.blank;

    SkewEstimate skew;
    Print("skew estimate", Measure(5, [&] { skew = EstimateSkew(text); }));
    PageBitmap copy;
    double corrected = 0;
    Print("deskew (estimate and rotation)", Measure(5, [&] {
              // Each run must start from the tilted page again, so the copy is part of the figure.
              // After the last run copy holds the straightened page, which orientation,
              // recognition and the command all work on.
              copy = text;
              if (Deskew(copy, &corrected) != kSuccess) wrong = true;
          }));
    // The page was generated with angle 3 and the estimate is expected with the opposite sign:
    // -2.95 passes, -2.85 is off by 0.15 and fails.
    wrong |= !skew.found || std::abs(skew.degrees + 3.0) > 0.1;

    std::string error;
    // Both are created outside any measurement, so the library's figures leave out their set-up,
    // unlike those of the command.
    auto detector = OrientationDetector::Create(error);
    auto engine = OcrEngine::Create("eng", error);
    if (!detector || !engine) {
        std::fprintf(stderr, "page_steps_bench: %s\n", error.c_str());
        return 1;
    }
    OrientationEstimate upright;
    Print("orientation", Measure(3, [&] { upright = detector->Detect(copy); }));
    // The page was generated upright and has been deskewed, so any turn other than 0 is a wrong
    // answer.
    wrong |= upright.turn != 0;
    // The same page, straightened the same way, through the command (its own process: the figure
    // includes loading the language data, as each run of the command does). The two are measured
    // in turn, so that load from elsewhere on the machine falls on both alike.
    const auto straight = dir.path() / "straight.pgm";
    {
        FILE* f = std::fopen(straight.c_str(), "wb");
        if (!f) return 1;
        // A binary grey PNM header with one byte a pixel. The format has no padding between rows,
        // so the single write below needs BytesPerLine to equal the width.
        std::fprintf(f, "P5 %d %d 255\n", copy.Width(), copy.Height());
        std::fwrite(copy.Pixels(), 1, copy.BytesPerLine() * static_cast<std::size_t>(copy.Height()), f);
        // Closing flushes the page to disk, which must happen before the command reads it.
        std::fclose(f);
    }
    // The thread limit keeps the command's OpenMP work on one thread. The resolution is passed as
    // an option because a PGM header carries none.
    const std::string command = "OMP_THREAD_LIMIT=1 tesseract '" + straight.string() + "' '" +
                                (dir.path() / "cmd").string() + "' -l eng --dpi 300 >/dev/null 2>&1";
    OcrPage ocr;
    Figure ours, reference;
    bool commandRan = true;
    // One run of each per round, merged into ours and reference below, gives the best and worst of
    // three for both.
    for (int round = 0; round < 3; ++round) {
        const Figure a = Measure(
            1, [&] {
                if (engine->Recognise(copy, ocr) != kSuccess) wrong = true;
            },
            ProcessCpu);
        // A single failed round clears commandRan for good, and the comparison is then left out,
        // since a failed command's time would mean nothing.
        const Figure b = Measure(1, [&] { commandRan &= std::system(command.c_str()) == 0; }, ChildrenCpu);
        ours.best = std::min(ours.best, a.best);
        ours.worst = std::max(ours.worst, a.worst);
        reference.best = std::min(reference.best, b.best);
        reference.worst = std::max(reference.worst, b.worst);
    }
    Print("text recognition (library)", ours);
    const double found = WordsFoundInOrder(rendered, Flatten(ocr.text));
    // found is a fraction, so up to 2 % of the words may be missed. It is taken from the last
    // round's result.
    wrong |= found < 0.98;

    if (commandRan) {
        Print("text recognition (tesseract command)", reference);
        std::printf("  library / command: %.2f\n", ours.best / reference.best);
    } else {
        std::printf("  the tesseract command did not run (Debian: tesseract-ocr)\n");
    }
    std::printf("  words found in order: %.1f %%\n", 100.0 * found);

    // Two threads on a batch: blank detection and deskew must keep up with the scanner.
    const int pages = 8;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w)
        workers.emplace_back([&] {
            // Each worker takes half of the eight pages. Both only read text and change their own
            // copy, so they need no lock. The results are dropped because the same steps were
            // checked above.
            for (int i = 0; i < pages / 2; ++i) {
                PageBitmap page = text;
                static_cast<void>(DetectBlankPage(page));
                double c = 0;
                static_cast<void>(Deskew(page, &c));
            }
        });
    for (auto& t : workers) t.join();
    // Taken after both joins and divided by all eight pages: 4 s for the batch would be 0.5 s a
    // page, although each thread spent about 1 s on each of its own.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / pages;
    double load[1] = {0};
    // getloadavg returns how many samples it filled in; with none, 0.0 is printed. Neither the
    // load nor the verdict on keeping up affects the exit status.
    const bool haveLoad = getloadavg(load, 1) == 1;
    std::printf("Two threads, %d pages: blank detection and deskew %.3f s wall a page: %s the scanner"
                " (load average %.1f: other work on the machine counts here)\n",
                pages, wall, wall <= kDevicePage ? "keeps up with" : "falls behind", haveLoad ? load[0] : 0.0);

    if (wrong) {
        std::fprintf(stderr, "page_steps_bench: WRONG RESULTS (blank %d/%d, skew %.2f, turn %d, words %.1f %%)\n",
                     onText.blank, onBlank.blank, skew.degrees, upright.turn, 100.0 * found);
        return 1;
    }
    return 0;
}
