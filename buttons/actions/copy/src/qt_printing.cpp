// Printing a page: drawn with Qt's print support in bands, so the progress callback can report and
// stop between them, and handed to CUPS as one document per page.
#include "copy/copy_action.h"

#include <QFile>
#include <QImage>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTemporaryDir>

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace tovarin::buttons {

namespace {

// At most this many bands: enough for a smooth progress bar, few enough to keep documents small.
constexpr int kMaxBands = 50;

// Rows [first, last) of the page as an image Qt prints in the page's own kind: colour pages as
// RGB, every other depth as grey through its palette.
QImage bandImage(const imaging::PageBitmap& page, int first, int last) {
    const int width = page.Width();
    if (page.BitsPerPixel() == 24) {
        QImage band(width, last - first, QImage::Format_RGB888);
        for (int y = first; y < last; ++y)
            std::memcpy(band.scanLine(y - first), page.Row(y), static_cast<std::size_t>(width) * 3);
        return band;
    }
    // Grey level of each palette index; a page without palette counts as white-is-0 bi-level or a
    // plain grey ramp.
    std::array<std::uint8_t, 256> grey{};
    const auto& palette = page.Palette();
    for (int i = 0; i < 256; ++i) {
        if (i < static_cast<int>(palette.size())) {
            const auto& e = palette[static_cast<std::size_t>(i)];
            grey[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>((e.red * 299 + e.green * 587 + e.blue * 114) / 1000);
        } else if (page.BitsPerPixel() == 1) {
            grey[static_cast<std::size_t>(i)] = i == 0 ? 255 : 0;
        } else {
            grey[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        }
    }
    QImage band(width, last - first, QImage::Format_Grayscale8);
    for (int y = first; y < last; ++y) {
        const std::uint8_t* in = page.Row(y);
        std::uint8_t* out = band.scanLine(y - first);
        if (page.BitsPerPixel() == 1) {
            for (int x = 0; x < width; ++x)
                out[x] = grey[(in[x / 8] >> (7 - x % 8)) & 1];
        } else {
            for (int x = 0; x < width; ++x)
                out[x] = grey[in[x]];
        }
    }
    return band;
}

// A whole PDF ends with its end-of-file marker. Qt does not report a write that failed (a full
// disk, a file-size limit), so the document is checked before it is handed on.
bool DocumentWhole(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly) || in.size() < 6) return false;
    in.seek(std::max<qint64>(0, in.size() - 32));
    return in.readAll().contains("%%EOF");
}

class QtBackend : public PrintBackend {
  public:
    std::filesystem::path failedFile() const override { return failedFile_; }

    bool available(const std::string& printer) override {
        return !QPrinterInfo::printerInfo(QString::fromStdString(printer)).isNull();
    }

    // The page is drawn into a PDF laid out for the printer's paper and handed to the spooler only
    // when complete: a stop while drawing then leaves nothing behind, which Qt's own spooler
    // output cannot promise (it submits whatever was drawn when painting ends).
    PrintOutcome print(const imaging::PageBitmap& page, const PrintJob& job,
                       const PrintProgress& progress) override {
        if (!page.Allocated()) return PrintOutcome::StartFailed;
        const QString name = QString::fromStdString(job.printer);
        QPrinter printer(QPrinter::HighResolution);
        printer.setPrinterName(name);
        if (!printer.isValid() || printer.outputFormat() != QPrinter::NativeFormat)
            return PrintOutcome::StartFailed;
        const QPageLayout layout = printer.pageLayout();
        const int resolution = printer.resolution();
        const bool colour = page.BitsPerPixel() == 24;

        QTemporaryDir folder;
        if (!folder.isValid()) return PrintOutcome::StartFailed;
        const QString file = folder.filePath(QStringLiteral("page.pdf"));
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(file);
        printer.setResolution(resolution);
        printer.setPageLayout(layout);
        printer.setDocName(QStringLiteral("Keyrelay"));
        // Grey and bi-level pages are stored as grey; colour must be asked for.
        printer.setColorMode(colour ? QPrinter::Color : QPrinter::GrayScale);
        printer.setFullPage(false);

        QPainter painter;
        if (!painter.begin(&printer)) return PrintOutcome::StartFailed;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // A copy prints the scanned picture itself: no lossy recompression of text and line art.
        painter.setRenderHint(QPainter::LosslessImageRendering);
        const QRectF area = printer.pageLayout().paintRectPixels(printer.resolution());
        const Placement place =
            PlacePage(page.Width(), page.Height(), page.XResolution(), page.YResolution(), job.style,
                      printer.logicalDpiX(), printer.logicalDpiY(), area.width(), area.height());

        const int height = page.Height();
        const int bands = std::min(height, kMaxBands);
        for (int b = 0; b < bands; ++b) {
            const int first = height * b / bands;
            const int last = height * (b + 1) / bands;
            const QRectF target(place.left, place.top + place.height * first / height, place.width,
                                place.height * (last - first) / height);
            painter.drawImage(target, bandImage(page, first, last));
            if (!progress(100 * (b + 1) / bands)) {
                painter.end();
                return PrintOutcome::Aborted;
            }
        }
        if (!painter.end()) return PrintOutcome::Aborted;
        if (!DocumentWhole(file)) {
            failedFile_ = file.toStdString();
            return PrintOutcome::WriteFailed;
        }

        // The copies go on this job only; the printer's defaults are left as they are.
        cups_option_t* options = nullptr;
        int count = 0;
        count = cupsAddOption("copies", std::to_string(job.copies).c_str(), count, &options);
        count = cupsAddOption("print-color-mode", colour ? "color" : "monochrome", count, &options);
        // The document already is the paper it was laid out for, with the picture placed on it:
        // that paper, and no rescaling.
        const QByteArray media = layout.pageSize().key().toLatin1();
        count = cupsAddOption("media", media.constData(), count, &options);
        count = cupsAddOption("print-scaling", "none", count, &options);
        const QByteArray path = file.toLocal8Bit();
        const QByteArray queue = name.toLocal8Bit();
        const int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.constData(), path.constData(), "Keyrelay",
                                      count, options);
        cupsFreeOptions(count, options);
        return id > 0 ? PrintOutcome::Printed : PrintOutcome::Aborted;
    }

  private:
    std::filesystem::path failedFile_;
};

} // namespace

std::unique_ptr<PrintBackend> QtPrintBackend() {
    return std::make_unique<QtBackend>();
}

} // namespace tovarin::buttons
