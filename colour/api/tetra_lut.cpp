// The ".dat" table path: reading the table file, the gamma table and tetrahedral interpolation of bytes.
#include "colour/tetra_lut.h"

#include "colour/engine.h"
#include "colour/icc_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tovarin::colour {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::size_t entryOffset(int r, int g, int b) { return static_cast<std::size_t>(((r * 33 + g) * 33 + b) * 3); }

} // namespace

CTetraLut33::CTetraLut33() {
    for (int k = 0; k < 32; ++k) node[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(8 * k);
    node[32] = 255;
}

void CTetraLut33::FillIdentity() {
    for (int r = 0; r < 33; ++r)
        for (int g = 0; g < 33; ++g)
            for (int b = 0; b < 33; ++b) {
                std::uint8_t* e = &table[entryOffset(r, g, b)];
                e[0] = static_cast<std::uint8_t>(std::min(8 * r, 255));
                e[1] = static_cast<std::uint8_t>(std::min(8 * g, 255));
                e[2] = static_cast<std::uint8_t>(std::min(8 * b, 255));
            }
}

void CTetraLut33::BuildGammaTable() {
    const double exponent = 1 / (GammaPercent * 0.01);
    for (int i = 0; i < 256; ++i)
        GammaTable[static_cast<std::size_t>(i)] = Trunc(std::pow(i * 0.00392156862745098, exponent) * 255);
}

int CTetraLut33::Load() {
    if (path == nullptr || std::strstr(path, ".dat") == nullptr) return 0;
    int found = 0;
    if (std::unique_ptr<std::FILE, FileCloser> file{OpenRegularFile(path)}) {
        // The whole table or nothing: a short file must not leave a table that is partly the old one.
        auto loaded = std::make_unique<std::array<std::uint8_t, kTableBytes>>();
        if (std::fseek(file.get(), static_cast<long>(kHeaderBytes), SEEK_SET) != 0 ||
            std::fread(loaded->data(), 1, kTableBytes, file.get()) != kTableBytes)
            return 0;
        table = *loaded;
        found = 1;
    } else if (errno == ENOENT) {
        FillIdentity();
    } else {
        // A folder, FIFO, device or unreadable file is no table; the loaded one stays as it was.
        return 0;
    }
    BuildGammaTable();
    return found;
}

void CTetraLut33::LoadBytes(std::span<const std::uint8_t> file) {
    if (file.size() > kHeaderBytes) {
        const std::size_t n = std::min(file.size() - kHeaderBytes, kTableBytes);
        std::memcpy(table.data(), file.data() + kHeaderBytes, n);
    }
    BuildGammaTable();
}

void CTetraLut33::Interpolate(int r, int g, int b, int out[3]) const {
    const int ir = r >> 3, ig = g >> 3, ib = b >> 3;
    // Fractions are eighths, so eight times every product and sum is an exact integer; the sum is never
    // negative, so the shift truncates exactly as the floating-point sum would.
    const int fr = r - node[static_cast<std::size_t>(ir)];
    const int fg = g - node[static_cast<std::size_t>(ig)];
    const int fb = b - node[static_cast<std::size_t>(ib)];
    int step[3][3]; // the axis steps of the path, as offsets {dr, dg, db}
    int f[3];       // the fraction of each step's axis
    auto set = [&](int s, int axis) {
        step[s][0] = axis == 0;
        step[s][1] = axis == 1;
        step[s][2] = axis == 2;
        f[s] = axis == 0 ? fr : axis == 1 ? fg : fb;
    };
    int first, second, third;
    if (fr > fg) {
        if (fr > fb) {
            first = 0;
            if (fg > fb) second = 1, third = 2;
            else second = 2, third = 1;
        } else {
            first = 2, second = 0, third = 1;
        }
    } else {
        if (fg > fb) {
            first = 1;
            if (fr > fb) second = 0, third = 2;
            else second = 2, third = 0;
        } else {
            first = 2, second = 1, third = 0;
        }
    }
    set(0, first);
    set(1, second);
    set(2, third);
    const std::uint8_t* v[4];
    int at[3] = {ir, ig, ib};
    v[0] = &table[entryOffset(at[0], at[1], at[2])];
    for (int s = 0; s < 3; ++s) {
        for (int d = 0; d < 3; ++d) at[d] += step[s][d];
        v[s + 1] = &table[entryOffset(at[0], at[1], at[2])];
    }
    for (int k = 0; k < 3; ++k) {
        int sum8 = 8 * v[0][k];
        for (int s = 0; s < 3; ++s) sum8 += (v[s + 1][k] - v[s][k]) * f[s];
        out[k] = sum8 >> 3;
    }
}

void CTetraLut33::Apply(std::uint8_t* pixels, std::size_t n) const {
    const bool rgb = ByteOrder == 1;
    for (std::size_t i = 0; i < n; ++i, pixels += 3) {
        const int first = rgb ? 0 : 2, last = rgb ? 2 : 0;
        int out[3];
        Interpolate(pixels[first], pixels[1], pixels[last], out);
        pixels[first] = static_cast<std::uint8_t>(GammaTable[static_cast<std::size_t>(out[0])]);
        pixels[1] = static_cast<std::uint8_t>(GammaTable[static_cast<std::size_t>(out[1])]);
        pixels[last] = static_cast<std::uint8_t>(GammaTable[static_cast<std::size_t>(out[2])]);
    }
}

} // namespace tovarin::colour
