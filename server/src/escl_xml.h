// The documents the server answers with, written through libxml2's writer (escaped, well-formed).
#pragma once

#include "scan_job.h"
#include "scanner.h"

#include <string>
#include <vector>

namespace tovarin::tvscand {

// The document formats offered (MIME types).
const std::vector<std::string>& documentFormats();

struct ServerIdentity {
    std::string name;     // shown to clients
    std::string adminUri; // the status page
    std::string iconUri;
};

std::string capabilitiesXml(const Scanner& scanner, const ServerIdentity& id);
// `processing`: a job of this server is running.
std::string statusXml(const DeviceState& state, bool processing, const std::vector<JobInfo>& jobs);
std::string imageInfoXml(const JobInfo& job);

} // namespace tovarin::tvscand
