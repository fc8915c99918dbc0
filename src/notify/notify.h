#pragma once
// Desktop notifications ("toasts") for the user of the machine.

#include <string>

namespace bw::notify {

// Shows a notification with `title` and `message`. This build has no
// notification facility: nothing is shown.
void Toast(const std::string& title, const std::string& message);

}  // namespace bw::notify
