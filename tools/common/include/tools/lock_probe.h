// Why the scanner's access lock cannot be taken when the driver says "busy": another program may
// hold it, or another user may have taken the names of its shared objects.
#pragma once

#include <string>

namespace tovarin::tools {

// Opens the driver's shared lock objects (in $TOVARIN_OBJECT_SCOPE when set) as the driver does
// and returns what the platform says about each one another user owns, one line each; empty
// when every object is this user's own (then the scanner is simply in use).
std::string foreignLockObjects();

} // namespace tovarin::tools
