// A batch of image files, one side each, as the feeder's stack of sheets.
#include "emulator/document.h"

#include <algorithm>
#include <system_error>

namespace tovarin::emulator {

namespace {
// Builds sheets from explicit paths or from one folder, whose entries are filtered by extension
// and sorted before loading. Explicit paths skip that filter, and loadImageDocument judges them by
// content. One file that fails to load discards the whole batch.
bool isImageFile(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".png" || ext == ".pnm" || ext == ".pgm" || ext == ".ppm";
}
} // namespace

std::vector<Sheet> loadImageBatch(const std::vector<std::filesystem::path>& paths, unsigned dpi, bool twoSided,
                                  std::string& error) {
    std::vector<std::filesystem::path> files = paths;
    std::error_code ec;
    if (paths.size() == 1 && std::filesystem::is_directory(paths.front(), ec)) {
        files.clear();
        for (const auto& entry : std::filesystem::directory_iterator(paths.front(), ec))
            if (entry.is_regular_file(ec) && isImageFile(entry.path())) files.push_back(entry.path());
        if (ec) {
            error = "cannot read the folder " + paths.front().string() + ": " + ec.message();
            return {};
        }
        // Directory order is unspecified, so sorting makes the page order repeatable; it compares
        // text, putting "10.png" before "2.png".
        std::sort(files.begin(), files.end());
        if (files.empty()) {
            error = "no PNG or PNM files in " + paths.front().string();
            return {};
        }
    }
    std::vector<Sheet> sheets;
    for (std::size_t i = 0; i < files.size(); ++i) {
        DocumentPtr side = loadImageDocument(files[i], dpi, error);
        if (!side) return {};
        // Files 0 and 1 become front and rear of the first sheet. An odd index follows a push, so
        // back() exists; an odd file count leaves the last rear null.
        if (twoSided && i % 2 == 1)
            sheets.back().rear = std::move(side);
        else
            sheets.push_back(Sheet{std::move(side), nullptr});
    }
    return sheets;
}

} // namespace tovarin::emulator
