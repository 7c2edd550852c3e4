// The HTML status page the capabilities name as the admin URI.
#include "escl_service.h"

namespace tovarin::tvscand {
namespace {

// Builds the status page as one string from the state and job list passed in, reading nothing
// else. The scanner's name, the state text with its reason, the UUIDs and each job's detail pass
// through escape() on their way into the markup, while fixed words and numbers are appended as
// they are. escape() works byte by byte, so UTF-8 text comes through whole.
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string statusPageHtml(const std::string& name, const std::string& uuid, const DeviceState& state,
                           const std::vector<JobInfo>& jobs)
{
    const char* adf = state.adf == AdfState::Loaded ? "paper loaded"
                    : state.adf == AdfState::Empty  ? "empty"
                    : state.adf == AdfState::Jam    ? "paper jam"
                                                    : "none";
    // Absence outranks use by another program. The reason is added in brackets unless the text is
    // "ready", so a reason held beside a ready scanner stays off the page.
    std::string text = !state.present ? "no scanner" : state.busyElsewhere ? "in use by another program" : "ready";
    if (!state.reason.empty() && text != "ready")
        text += " (" + state.reason + ")";
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(name) +
                       "</title></head>\n<body>\n<h1>" + escape(name) + "</h1>\n<table>\n<tr><th>State</th><td>" +
                       escape(text) + "</td></tr>\n<tr><th>Feeder</th><td>" + adf +
                       "</td></tr>\n<tr><th>UUID</th><td>" + escape(uuid) +
                       "</td></tr>\n</table>\n<h2>Last jobs</h2>\n";
    // An empty list gets a plain paragraph instead of a table with headings and no rows.
    if (jobs.empty()) {
        html += "<p>none</p>\n";
    } else {
        html += "<table>\n<tr><th>Job</th><th>State</th><th>Pages scanned</th><th>Age (s)</th></tr>\n";
        for (const auto& j : jobs) {
            // The detail is preferred, and the job's reason fills the brackets when there is none.
            html += "<tr><td>" + escape(j.uuid) + "</td><td>" + std::string(jobStateName(j.state)) + " (" +
                    escape(j.detail.empty() ? j.reason : j.detail) + ")</td><td>" +
                    std::to_string(j.imagesCompleted) + "</td><td>" + std::to_string(j.ageSeconds) + "</td></tr>\n";
        }
        html += "</table>\n";
    }
    html += "<p>Scan from this scanner with any scanning program that finds network scanners by itself.</p>\n"
            "</body></html>\n";
    return html;
}

} // namespace tovarin::tvscand
