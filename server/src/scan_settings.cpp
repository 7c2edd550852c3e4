// A client's ScanSettings document, read with libxml2 under size and depth limits.
#include "scan_settings.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace tovarin::tvscand {
namespace {

// Turns the XML body a client sends into a ScanSettings value, or into a reason for refusing it.
// The body passes the size check, the parser, the document type and root checks and the depth
// limit in that order, and the loop over the root's children then reads one setting at a time.
// Elements it does not know are passed over and absent ones leave the struct's defaults. Nodes
// handed to the helpers belong to the parsed document, which lives until the parse function
// returns. Whether the scanner can do it is decided in Scanner::scanRecord().
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct XmlFree {
    void operator()(xmlChar* s) const { xmlFree(s); }
};

// The element's text, trimmed.
std::string content(const xmlNode* n)
{
    // xmlNodeGetContent joins the text of the whole subtree and returns a copy the caller must
    // free; it may also be null, which becomes an empty string here.
    const std::unique_ptr<xmlChar, XmlFree> text(xmlNodeGetContent(n));
    std::string s = text ? reinterpret_cast<const char*>(text.get()) : "";
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Accepts a whole decimal number with an optional minus: from_chars skips no blanks and takes no
// plus sign, the end test refuses 300dpi, and a number too big for long comes back in ec. out is
// written only on success.
bool integer(const xmlNode* n, long min, long max, long& out, std::string& error)
{
    const std::string s = content(n);
    long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max) {
        error = std::string(reinterpret_cast<const char*>(n->name)) + ": '" + s.substr(0, 32) +
                "' is not a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    out = v;
    return true;
}

// The type is tested first because text and comment nodes carry names too. libxml2 keeps a
// declared namespace prefix apart from the name, so scan:Width and Width both match, whatever
// namespace they are in.
bool named(const xmlNode* n, const char* name)
{
    return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// The deepest nesting of elements below `root`, walked without recursion.
unsigned depthOf(const xmlNode* root)
{
    // The root counts as 1, and text or a comment inside an element counts as a level of its own:
    // a root holding one element that holds text gives 3.
    unsigned deepest = 0, depth = 1;
    const xmlNode* n = root;
    while (n != nullptr) {
        deepest = std::max(deepest, depth);
        // Only elements are entered: an entity reference's children belong to its declaration,
        // whose parents never lead back here.
        if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
            n = n->children;
            ++depth;
            continue;
        }
        // Climbs until a node with a next sibling turns up, giving back one level per step.
        // Stopping at root keeps the walk out of the root's own siblings, such as a comment after
        // it.
        while (n != nullptr && n != root && n->next == nullptr) {
            n = n->parent;
            --depth;
        }
        if (n == nullptr || n == root)
            break;
        n = n->next;
    }
    return deepest;
}

// Writes straight into s, so after a failure s may hold half a region; parseScanSettings() then
// drops the whole struct. Offsets that are absent stay 0, and a repeated element overrides the one
// before it.
bool readRegion(const xmlNode* region, ScanSettings& s, std::string& error)
{
    bool w = false, h = false;
    for (const xmlNode* c = region->children; c != nullptr; c = c->next) {
        long v = 0;
        if (named(c, "Width") || named(c, "Height") || named(c, "XOffset") || named(c, "YOffset")) {
            // The bound of 65535 also serves scanRecord(): offset plus size is at most 131070
            // there and cannot wrap, and each value fits the record's 16-bit fields.
            if (!integer(c, 0, 65535, v, error))
                return false;
            const auto u = static_cast<std::uint32_t>(v);
            if (named(c, "Width")) {
                s.width = u;
                w = true;
            } else if (named(c, "Height")) {
                s.height = u;
                h = true;
            } else if (named(c, "XOffset")) {
                s.left = u;
            } else {
                s.top = u;
            }
        } else if (named(c, "ContentRegionUnits")) {
            if (content(c) != "escl:ThreeHundredthsOfInches") {
                error = "ContentRegionUnits: only escl:ThreeHundredthsOfInches";
                return false;
            }
        }
    }
    if (!w || !h || s.width == 0 || s.height == 0) {
        error = "ScanRegion: Width and Height above 0 are needed";
        return false;
    }
    s.haveRegion = true;
    return true;
}

} // namespace

// These names are also what parseScanSettings() compares a ColorMode with, so changing one changes
// which requests are accepted. The last return serves only a value outside the enumerators.
std::string_view colourModeName(ColourMode mode)
{
    switch (mode) {
    case ColourMode::BlackAndWhite1:
        return "BlackAndWhite1";
    case ColourMode::Grayscale8:
        return "Grayscale8";
    case ColourMode::Grayscale16:
        return "Grayscale16";
    case ColourMode::RGB24:
        return "RGB24";
    case ColourMode::RGB48:
        return "RGB48";
    }
    return "RGB24";
}

std::optional<ScanSettings> parseScanSettings(std::string_view body, std::string& error)
{
    // Checked before the parser sees the body, which bounds its work and keeps the cast of the
    // size to int below exact.
    if (body.size() > kMaxSettingsBytes) {
        error = "the settings are larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
        return std::nullopt;
    }
    // No network, no entity expansion, no DTD loading; libxml2's own depth limit stays on (no
    // XML_PARSE_HUGE) and ours is checked on the tree.
    const int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;
    const std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), "ScanSettings", nullptr, flags));
    if (!doc) {
        const xmlError* e = xmlGetLastError();
        error = "the settings are not well-formed XML";
        if (e != nullptr && e->message != nullptr) {
            std::string m = e->message;
            while (!m.empty() && m.back() == '\n')
                m.pop_back();
            error += " (" + m + ")";
        }
        return std::nullopt;
    }
    // No client needs a document type; its entities would only put nodes outside the element tree
    // (entity references) into what is read.
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        error = "a document type declaration is not accepted in the settings";
        return std::nullopt;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "ScanSettings")) {
        error = "the document is not ScanSettings";
        return std::nullopt;
    }
    if (depthOf(root) > kMaxSettingsDepth) {
        error = "the settings nest deeper than " + std::to_string(kMaxSettingsDepth) + " levels";
        return std::nullopt;
    }
    ScanSettings s;
    bool formatGiven = false;
    for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
        long v = 0;
        if (named(c, "InputSource")) {
            const std::string t = content(c);
            if (t == "Platen")
                s.source = InputSource::Platen;
            else if (t == "Feeder")
                s.source = InputSource::Feeder;
            else {
                error = "InputSource: '" + t.substr(0, 32) + "' is not Platen or Feeder";
                return std::nullopt;
            }
        } else if (named(c, "Duplex")) {
            const std::string t = content(c);
            if (t != "true" && t != "false" && t != "1" && t != "0") {
                error = "Duplex: not a boolean";
                return std::nullopt;
            }
            s.duplex = t == "true" || t == "1";
        } else if (named(c, "ColorMode")) {
            const std::string t = content(c);
            static const ColourMode kModes[] = {ColourMode::BlackAndWhite1, ColourMode::Grayscale8,
                                                ColourMode::Grayscale16, ColourMode::RGB24, ColourMode::RGB48};
            bool found = false;
            for (ColourMode m : kModes) {
                if (t == colourModeName(m)) {
                    s.mode = m;
                    found = true;
                }
            }
            if (!found) {
                error = "ColorMode: '" + t.substr(0, 32) + "' is not a known colour mode";
                return std::nullopt;
            }
        } else if (named(c, "XResolution") || named(c, "YResolution")) {
            // Only a rough range; scanRecord() later wants both resolutions equal and among those
            // offered, so 301 passes here and is refused there.
            if (!integer(c, 1, 9600, v, error))
                return std::nullopt;
            (named(c, "XResolution") ? s.xResolution : s.yResolution) = static_cast<unsigned>(v);
        } else if (named(c, "ScanRegions")) {
            unsigned regions = 0;
            for (const xmlNode* r = c->children; r != nullptr; r = r->next) {
                if (!named(r, "ScanRegion"))
                    continue;
                if (++regions > 1) {
                    error = "ScanRegions: only one region";
                    return std::nullopt;
                }
                if (!readRegion(r, s, error))
                    return std::nullopt;
            }
        } else if (named(c, "DocumentFormatExt") || (named(c, "DocumentFormat") && !formatGiven)) {
            // The extended format wins over the plain one, whichever comes first.
            s.format = content(c);
            formatGiven = formatGiven || named(c, "DocumentFormatExt");
        } else if (named(c, "Intent")) {
            s.intent = content(c);
        } else if (named(c, "Brightness") || named(c, "Contrast") || named(c, "Threshold")) {
            // The wide range is only a check of form; scanRecord() clamps to what a byte holds.
            // The fields are optional so that an absent element differs from a given 0.
            if (!integer(c, -1000, 1000, v, error))
                return std::nullopt;
            (named(c, "Brightness") ? s.brightness : named(c, "Contrast") ? s.contrast : s.threshold) =
                static_cast<int>(v);
        }
    }
    return s;
}

} // namespace tovarin::tvscand
