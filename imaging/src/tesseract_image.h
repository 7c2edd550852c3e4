// Handing a page to the recognition engine: straight from the page when its bytes are grey or RGB,
// through a grey copy otherwise.
#pragma once

#include "imaging/imaging.h"

#include <cstdint>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace tovarin::imaging::detail {

// Sets `page` as the engine's image with its resolution. `grey` holds the copy while the engine
// works. False for a page the engine cannot take.
[[nodiscard]] bool SetEngineImage(tesseract::TessBaseAPI& api, const PageBitmap& page, std::vector<std::uint8_t>& grey);

// Keeps the engine's work on the calling thread: programs run one engine per worker thread, and
// the engine's own threads would only compete with them and spin while they wait (three times the
// processor time of a page for the same words).
void OneThreadHere();

// Quietens the engine's console messages (they go to the null device instead of stderr).
void QuietEngine(tesseract::TessBaseAPI& api);

} // namespace tovarin::imaging::detail
