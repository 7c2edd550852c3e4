// Document detection on prescan-like images: noisy background, dark or light documents, specks.
#include "imaging/imaging.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace tovarin::imaging;

namespace {

struct Scene {
    int width, height;
    int background; // grey level of the bed's cover
    int noise;      // +- noise on every pixel
    Rect document;  // where the paper lies
    int paper;      // grey level of the paper
    bool specks;    // dust on the background
};

std::vector<std::uint8_t> Render(const Scene& s) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter(-s.noise, s.noise);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(s.width * s.height * 3));
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const bool inside =
                x >= s.document.left && x < s.document.right && y >= s.document.top && y < s.document.bottom;
            int v = inside ? s.paper : s.background;
            // Print on the paper: a dark line every few rows.
            if (inside && (y - s.document.top) % 9 == 4 && x > s.document.left + 5 &&
                x < s.document.right - 5)
                v = 30;
            for (int c = 0; c < 3; ++c)
                image[static_cast<std::size_t>((y * s.width + x) * 3 + c)] =
                    static_cast<std::uint8_t>(std::clamp(v + jitter(random), 0, 255));
        }
    if (s.specks)
        for (int i = 0; i < 12; ++i) {
            const int x = 3 + (i * 37) % (s.width - 6), y = 3 + (i * 53) % (s.height - 6);
            const Rect& d = s.document;
            if (x >= d.left - 2 && x < d.right + 2 && y >= d.top - 2 && y < d.bottom + 2) continue;
            for (int c = 0; c < 3; ++c)
                image[static_cast<std::size_t>((y * s.width + x) * 3 + c)] = 128;
        }
    return image;
}

} // namespace

TEST(FindDocument, FindsTheDocumentWithinAPixelOrTwo) {
    const Scene scenes[] = {
        {150, 200, 20, 6, {30, 40, 110, 150}, 235, false}, // white paper, black cover
        {150, 200, 240, 6, {12, 10, 80, 190}, 90, false},  // dark paper, white cover
        {150, 200, 20, 8, {50, 60, 100, 120}, 220, true},  // dust around a small card
        {150, 200, 200, 4, {0, 0, 90, 120}, 40, false},    // document in the corner, touching the border
    };
    for (const Scene& s : scenes) {
        const auto image = Render(s);
        const Rect r = FindDocument({image.data(), s.width, s.height, static_cast<std::size_t>(s.width) * 3});
        SCOPED_TRACE(testing::Message()
                     << "document " << s.document.left << "," << s.document.top << " found " << r.left << ","
                     << r.top << "," << r.right << "," << r.bottom);
        EXPECT_NEAR(r.left, s.document.left, 2);
        EXPECT_NEAR(r.top, s.document.top, 2);
        EXPECT_NEAR(r.right, s.document.right, 2);
        EXPECT_NEAR(r.bottom, s.document.bottom, 2);
    }
}

TEST(FindDocument, EmptyBedAndUnusableImagesGiveAnEmptyRectangle) {
    const Scene empty{120, 90, 30, 8, {0, 0, 0, 0}, 0, true};
    const auto image = Render(empty);
    EXPECT_TRUE(FindDocument({image.data(), 120, 90, 360}).Empty());
    EXPECT_TRUE(FindDocument({nullptr, 120, 90, 360}).Empty());
    EXPECT_TRUE(FindDocument({image.data(), 120, 90, 100}).Empty()) << "stride shorter than a row";
}
