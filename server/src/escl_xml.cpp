// The documents the server answers with, written through libxml2's writer.
#include "escl_xml.h"

#include <libxml/xmlwriter.h>

#include <memory>

namespace tovarin::tvscand {
namespace {

// These URIs are what the prefixes "scan:" and "pwg:" stand for in every element name below;
// root() ties them together, so clients match on the URI and not on the prefix.
constexpr const char* kScanNs = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr const char* kPwgNs = "http://www.pwg.org/schemas/2010/12/sm";

const xmlChar* x(const char* s)
{
    return reinterpret_cast<const xmlChar*>(s);
}

// A document under construction; elements are named "prefix:Name".
class Writer {
public:
    Writer() : buffer_(xmlBufferCreate()), writer_(xmlNewTextWriterMemory(buffer_, 0))
    {
        xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr);
    }
    // The writer goes before the buffer because freeing it still flushes into that buffer. After
    // finish() the writer is already null and only the buffer is left to free.
    ~Writer()
    {
        if (writer_ != nullptr)
            xmlFreeTextWriter(writer_);
        xmlBufferFree(buffer_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The root element with both namespaces.
    void root(const char* name)
    {
        // The attributes have to follow at once: the start tag stays open for them only until text
        // or a child element is written.
        open(name);
        xmlTextWriterWriteAttribute(writer_, x("xmlns:scan"), x(kScanNs));
        xmlTextWriterWriteAttribute(writer_, x("xmlns:pwg"), x(kPwgNs));
    }
    void open(const char* name) { xmlTextWriterStartElement(writer_, x(name)); }
    void close() { xmlTextWriterEndElement(writer_); }
    void leaf(const char* name, const std::string& text)
    {
        // The text is escaped here, so a name or detail holding "&" or "<" keeps the document
        // well-formed. Callers pass plain text, not markup.
        xmlTextWriterWriteElement(writer_, x(name), x(text.c_str()));
    }
    // Plain numbers land here, including a literal 0: its conversion to long long is a standard
    // one and wins over building a std::string from a null pointer.
    void leaf(const char* name, long long value) { leaf(name, std::to_string(value)); }
    // Usable once per Writer, as the last call: it ends the document and gives up the writer, so
    // no element may be written afterwards.
    std::string finish()
    {
        xmlTextWriterEndDocument(writer_);
        xmlFreeTextWriter(writer_); // flushes into the buffer
        writer_ = nullptr;
        // Read only after the writer is freed, since until then part of the text may still sit in
        // the writer. The result is a copy, because the buffer goes with this object.
        return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_)),
                           static_cast<std::size_t>(xmlBufferLength(buffer_)));
    }

private:
    // Declared before writer_ on purpose: members are initialised in this order, and the writer is
    // created on the finished buffer.
    xmlBufferPtr buffer_;
    xmlTextWriterPtr writer_;
};

// Writes one block of limits and settings under the name `element`. Each close() ends the
// innermost open element, so a new element needs its own close() at the right depth or all that
// follows nests wrongly.
void inputCaps(Writer& w, const char* element, const Scanner& s, InputSource source)
{
    w.open(element);
    w.leaf("scan:MinWidth", 16);
    w.leaf("scan:MaxWidth", s.maxWidth(source));
    w.leaf("scan:MinHeight", 16);
    w.leaf("scan:MaxHeight", s.maxHeight(source));
    w.leaf("scan:MaxScanRegions", 1);
    w.open("scan:SettingProfiles");
    // There is a single profile, so every colour mode is offered with every format and every
    // resolution listed in it.
    w.open("scan:SettingProfile");
    w.open("scan:ColorModes");
    for (ColourMode m : s.colourModes())
        w.leaf("scan:ColorMode", std::string(colourModeName(m)));
    w.close();
    w.open("scan:DocumentFormats");
    for (const auto& f : documentFormats())
        w.leaf("pwg:DocumentFormat", f);
    // The same list goes out a second time under the other element name, so both lists stay equal
    // when documentFormats() changes.
    for (const auto& f : documentFormats())
        w.leaf("scan:DocumentFormatExt", f);
    w.close();
    w.open("scan:SupportedResolutions");
    w.open("scan:DiscreteResolutions");
    for (unsigned r : s.resolutions()) {
        // Both axes get the same value: a resolution of 300 is announced as 300 by 300, and
        // unequal pairs are not offered.
        w.open("scan:DiscreteResolution");
        w.leaf("scan:XResolution", r);
        w.leaf("scan:YResolution", r);
        w.close();
    }
    w.close();
    w.close();
    w.open("scan:ColorSpaces");
    w.leaf("scan:ColorSpace", "sRGB");
    w.close();
    w.close();
    w.close();
    w.open("scan:SupportedIntents");
    for (const char* intent : {"Document", "TextAndGraphic", "Photo", "Preview"})
        w.leaf("scan:Intent", intent);
    w.close();
    w.leaf("scan:MaxOpticalXResolution", s.opticalResolution());
    w.leaf("scan:MaxOpticalYResolution", s.opticalResolution());
    w.leaf("scan:RiskyLeftMargin", 0);
    w.leaf("scan:RiskyRightMargin", 0);
    w.leaf("scan:RiskyTopMargin", 0);
    w.leaf("scan:RiskyBottomMargin", 0);
    w.close();
}

void range(Writer& w, const char* element, int min, int max, int normal)
{
    w.open(element);
    w.leaf("scan:Min", min);
    w.leaf("scan:Max", max);
    w.leaf("scan:Normal", normal);
    w.leaf("scan:Step", 1);
    w.close();
}

const char* adfName(AdfState a)
{
    switch (a) {
    case AdfState::Loaded:
        return "ScannerAdfLoaded";
    case AdfState::Empty:
        return "ScannerAdfEmpty";
    case AdfState::Jam:
        return "ScannerAdfJam";
    case AdfState::None:
        break;
    }
    // Null stands for a scanner without a feeder state to tell; statusXml() then leaves the
    // element out.
    return nullptr;
}

} // namespace

const std::vector<std::string>& documentFormats()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The order here is the order in the capabilities.
    static const std::vector<std::string> formats = {"image/jpeg", "image/png", "application/pdf", "image/tiff"};
    return formats;
}

std::string capabilitiesXml(const Scanner& s, const ServerIdentity& id)
{
    Writer w;
    w.root("scan:ScannerCapabilities");
    w.leaf("pwg:Version", "2.63");
    w.leaf("pwg:MakeAndModel", id.name);
    w.leaf("scan:UUID", s.uuid());
    w.leaf("scan:AdminURI", id.adminUri);
    w.leaf("scan:IconURI", id.iconUri);
    if (s.hasFlatbed()) {
        w.open("scan:Platen");
        inputCaps(w, "scan:PlatenInputCaps", s, InputSource::Platen);
        w.close();
    }
    if (s.hasFeeder()) {
        w.open("scan:Adf");
        inputCaps(w, "scan:AdfSimplexInputCaps", s, InputSource::Feeder);
        // Duplex is looked at only inside the feeder branch, and its block takes the same feeder
        // limits as the simplex one.
        if (s.hasDuplex())
            inputCaps(w, "scan:AdfDuplexInputCaps", s, InputSource::Feeder);
        w.open("scan:AdfOptions");
        w.leaf("scan:AdfOption", "DetectPaperLoaded");
        if (s.hasDuplex())
            w.leaf("scan:AdfOption", "Duplex");
        w.close();
        w.close();
    }
    range(w, "scan:BrightnessSupport", -127, 127, 0);
    range(w, "scan:ContrastSupport", -127, 127, 0);
    range(w, "scan:ThresholdSupport", 0, 255, 128);
    w.close();
    return w.finish();
}

std::string statusXml(const DeviceState& state, bool processing, const std::vector<JobInfo>& jobs)
{
    Writer w;
    w.root("scan:ScannerStatus");
    w.leaf("pwg:Version", "2.63");
    // The order decides when several apply: a missing scanner or failed lamp gives "Stopped" even
    // while a job is processing, and "Idle" needs all four conditions to be clear.
    const char* s = !state.present || state.lampFailed ? "Stopped"
                  : processing || state.busyElsewhere ? "Processing"
                                                      : "Idle";
    w.leaf("pwg:State", s);
    // A reason is written only for these three states and only with a text to go with it. A job of
    // this server alone gives "Processing" without a reason.
    if (!state.reason.empty() && (!state.present || state.lampFailed || state.busyElsewhere)) {
        w.open("pwg:StateReasons");
        // Follows the same precedence as the state: a scanner that is absent with lampFailed still
        // set reports "NoScanner".
        w.leaf("pwg:StateReason", !state.present ? "NoScanner" : state.lampFailed ? "LampFailure" : "InUseByAnotherProgram");
        w.close();
        w.leaf("scan:StateDetail", state.reason);
    }
    if (const char* adf = adfName(state.adf))
        w.leaf("scan:AdfState", adf);
    w.open("scan:Jobs");
    for (const auto& j : jobs) {
        w.open("scan:JobInfo");
        // A path without scheme or host, so it holds for whichever address the client used; a uuid
        // of "ab12" gives "/eSCL/ScanJobs/ab12".
        w.leaf("pwg:JobUri", "/eSCL/ScanJobs/" + j.uuid);
        w.leaf("pwg:JobUuid", j.uuid);
        w.leaf("scan:Age", static_cast<long long>(j.ageSeconds));
        w.leaf("pwg:ImagesCompleted", j.imagesCompleted);
        w.leaf("pwg:ImagesToTransfer", j.imagesToTransfer);
        w.leaf("pwg:JobState", std::string(jobStateName(j.state)));
        w.open("pwg:JobStateReasons");
        w.leaf("pwg:JobStateReason", j.reason);
        w.close();
        if (!j.detail.empty())
            w.leaf("scan:JobStateDetail", j.detail);
        w.close();
    }
    w.close();
    w.close();
    return w.finish();
}

// The sizes come from `last` of the job snapshot passed in, so the answer describes that one image
// and not the whole job.
std::string imageInfoXml(const JobInfo& j)
{
    Writer w;
    w.root("scan:ScanImageInfo");
    w.leaf("pwg:JobUri", "/eSCL/ScanJobs/" + j.uuid);
    w.leaf("pwg:JobUuid", j.uuid);
    w.leaf("scan:ActualWidth", j.last.width);
    w.leaf("scan:ActualHeight", j.last.height);
    w.leaf("scan:ActualBytesPerLine", j.last.bytesPerLine);
    w.close();
    return w.finish();
}

} // namespace tovarin::tvscand
