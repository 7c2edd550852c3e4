// JPEG encoding on libjpeg: grey or RGB, resolution in the JFIF header, written to memory or
// streamed to an output as it is coded.
#include "writers.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

namespace tovarin::imaging::detail {
namespace {

// base has to stay the first member: libjpeg knows only the address of base, and OnError casts
// that address back to the whole ErrorTrap to reach jump.
struct ErrorTrap {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands at the setjmp in Run, which
// then gives kInternalError, so jump must be armed before the first library call that can fail.
[[noreturn]] void OnError(j_common_ptr info) {
    auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
    std::longjmp(trap->jump, 1);
}

// Replaces the library's default, which prints warnings and trace messages to stderr.
void Silent(j_common_ptr, int) {}

// One output row as the encoder takes it: grey or RGB bytes.
void ConvertRow(const PageBitmap& page, const std::uint8_t* row, std::uint8_t* out) {
    const int width = page.Width();
    if (page.BitsPerPixel() == 24) {
        std::copy(row, row + static_cast<std::size_t>(width) * 3, out);
        return;
    }
    if (page.BitsPerPixel() == 1) {
        // The grey level of a 1 bit; a 0 bit gets the opposite. With ZeroIsWhite, set is 0, so 1
        // bits come out black and 0 bits 255.
        const std::uint8_t set = page.ZeroIsWhite() ? 0 : 255;
        for (int x = 0; x < width; ++x) {
            // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
            const bool bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
            out[x] = bit ? set : static_cast<std::uint8_t>(255 - set);
        }
        return;
    }
    // Indices pass as grey levels here. JpegInColour makes the same test, which is why Run has
    // sized the line at one byte per pixel for this case and three for the palette lookup below.
    if (page.PaletteIsGrey()) {
        std::copy(row, row + width, out);
        return;
    }
    const auto& palette = page.Palette();
    for (int x = 0; x < width; ++x) {
        const std::size_t i = row[x];
        // An index past the end of a short palette takes a default entry instead of reading beyond
        // the vector.
        const PaletteEntry e = i < palette.size() ? palette[i] : PaletteEntry{};
        out[3 * x] = e.red;
        out[3 * x + 1] = e.green;
        out[3 * x + 2] = e.blue;
    }
}

// Coded bytes go to an Output in blocks; a failed write is remembered and the rest is dropped,
// so that the coder finishes normally and the caller reports the output's error.
struct OutputDestination {
    // First member for the same reason as in ErrorTrap: the callbacks cast info->dest back to
    // OutputDestination.
    jpeg_destination_mgr base{};
    Output* out = nullptr;
    std::vector<JOCTET> block;
    bool failed = false;

    void Send(std::size_t size) {
        if (!failed && size > 0 && !out->Write(block.data(), size)) failed = true;
        // The block is offered afresh even after a failed write, so the coder always finds room
        // and runs to its end.
        base.next_output_byte = block.data();
        base.free_in_buffer = block.size();
    }
};

void InitDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<OutputDestination*>(info->dest);
    d->base.next_output_byte = d->block.data();
    d->base.free_in_buffer = d->block.size();
}

// By libjpeg's contract the whole block is due here, whatever free_in_buffer says. Returning FALSE
// would suspend the coder, which Run does not handle.
boolean EmptyBuffer(j_compress_ptr info) {
    auto* d = reinterpret_cast<OutputDestination*>(info->dest);
    d->Send(d->block.size());
    return TRUE;
}

// Called from jpeg_finish_compress, it sends only the filled part: with 65536 bytes in the block
// and 65000 free, 536 go out. A cancelled or failed run never gets here, so its last partial block
// is not written.
void TermDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<OutputDestination*>(info->dest);
    d->Send(d->block.size() - d->base.free_in_buffer);
}

// All state lives outside this frame's automatic objects so that a jump back is safe.
struct JpegJob {
    // Zeroed so that jpeg_destroy_compress finds a null memory manager and does nothing if
    // creation itself fails.
    jpeg_compress_struct info{};
    ErrorTrap trap{};
    OutputDestination destination;
    std::vector<std::uint8_t> line;
    bool cancelled = false;
};

int Run(JpegJob& job, RowSource& rows, int quality) {
    const PageBitmap& page = rows.Page();
    const bool colour = JpegInColour(page);
    job.line.assign(static_cast<std::size_t>(page.Width()) * (colour ? 3 : 1), 0);
    // jpeg_std_error fills in every handler, so the two replacements must follow it.
    job.info.err = jpeg_std_error(&job.trap.base);
    job.trap.base.error_exit = OnError;
    job.trap.base.emit_message = Silent;
    if (setjmp(job.trap.jump) != 0) return kInternalError;
    jpeg_create_compress(&job.info);
    job.destination.block.resize(1 << 16);
    job.destination.base.init_destination = InitDestination;
    job.destination.base.empty_output_buffer = EmptyBuffer;
    job.destination.base.term_destination = TermDestination;
    job.info.dest = &job.destination.base;
    job.info.image_width = static_cast<JDIMENSION>(page.Width());
    job.info.image_height = static_cast<JDIMENSION>(page.Height());
    job.info.input_components = colour ? 3 : 1;
    job.info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on in_color_space and reset the density fields, so the colour space is
    // set before this call and quality and density after it.
    jpeg_set_defaults(&job.info);
    jpeg_set_quality(&job.info, quality, TRUE);
    job.info.density_unit = 1; // dots per inch
    job.info.X_density = static_cast<UINT16>(page.XResolution());
    job.info.Y_density = static_cast<UINT16>(page.YResolution());
    job.info.write_JFIF_header = TRUE;
    jpeg_start_compress(&job.info, TRUE);
    for (int y = 0; y < page.Height(); ++y) {
        const std::uint8_t* row = rows.Get(y);
        if (row == nullptr) {
            job.cancelled = true;
            return kUserCancelled;
        }
        ConvertRow(page, row, job.line.data());
        JSAMPROW rowPointer = job.line.data();
        jpeg_write_scanlines(&job.info, &rowPointer, 1);
    }
    jpeg_finish_compress(&job.info);
    return kSuccess;
}

} // namespace

bool JpegInColour(const PageBitmap& page) {
    return page.BitsPerPixel() == 24 || (page.BitsPerPixel() == 8 && !page.PaletteIsGrey());
}

int EncodeJpeg(RowSource& rows, int quality, Output& out) {
    const PageBitmap& page = rows.Page();
    // Checked ahead of the coder, whose own refusal would surface only as kInternalError.
    if (page.Width() > JPEG_MAX_DIMENSION || page.Height() > JPEG_MAX_DIMENSION) return kInvalidSize;
    JpegJob job;
    job.destination.out = &out;
    int rc = Run(job, rows, quality);
    // A cancellation or coder error keeps its own code; the output's error counts only when coding
    // itself succeeded.
    if (rc == kSuccess && job.destination.failed) rc = KitCodeForErrno(out.Error());
    jpeg_destroy_compress(&job.info);
    return rc;
}

int EncodeJpeg(RowSource& rows, int quality, std::vector<std::uint8_t>& out) {
    MemoryOutput memory;
    const int rc = EncodeJpeg(rows, quality, memory);
    // On failure the caller's vector keeps its former contents.
    if (rc == kSuccess) out = std::move(memory.bytes);
    return rc;
}

} // namespace tovarin::imaging::detail
