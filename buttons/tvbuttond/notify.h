// Desktop notifications from the watcher, for a press btnmon cannot show.
#pragma once

#include <string>

namespace tovarin::buttons {

// Sends a notification through org.freedesktop.Notifications on the session bus. False when no
// session bus or no notification service answers (within two seconds).
bool NotifyDesktop(const std::string& summary, const std::string& body);

} // namespace tovarin::buttons
