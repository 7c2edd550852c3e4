// Handing a page to the recognition engine.
#include "tesseract_image.h"

#include "page_luma.h"

#include <tesseract/baseapi.h>

#include <dlfcn.h>

namespace tovarin::imaging::detail {

bool SetEngineImage(tesseract::TessBaseAPI& api, const PageBitmap& page, std::vector<std::uint8_t>& grey) {
    if (!page.Allocated() || page.Width() <= 0 || page.Height() <= 0) return false;
    const int bits = page.BitsPerPixel();
    if (bits != 1 && bits != 8 && bits != 24) return false;
    const bool direct = bits == 24 || (bits == 8 && page.PaletteIsGrey());
    if (direct) {
        api.SetImage(page.Pixels(), page.Width(), page.Height(), bits / 8, static_cast<int>(page.BytesPerLine()));
    } else {
        const auto width = static_cast<std::size_t>(page.Width());
        grey.resize(width * static_cast<std::size_t>(page.Height()));
        LumaRows rows(page);
        for (int y = 0; y < page.Height(); ++y) rows.Read(y, grey.data() + width * static_cast<std::size_t>(y));
        api.SetImage(grey.data(), page.Width(), page.Height(), 1, page.Width());
    }
    api.SetSourceResolution(Dpi(page));
    return true;
}

void OneThreadHere() {
    // The engine's threading runtime, found where the engine loaded it (none: nothing to do). No
    // active parallel level keeps every parallel region on the calling thread, whatever thread
    // count the engine names for it; the setting is the thread's own, so it is made on each call.
    using SetMaxActiveLevels = void (*)(int);
    static const auto setLevels =
        reinterpret_cast<SetMaxActiveLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (setLevels != nullptr) setLevels(0);
}

void QuietEngine(tesseract::TessBaseAPI& api) {
    api.SetVariable("debug_file", "/dev/null");
}

} // namespace tovarin::imaging::detail
