#pragma once
// Desktop notifications ("toasts") for the user of the machine.

#include <functional>
#include <string>
#include <string_view>

namespace bw::notify {

// Shows a notification with `title` and `message`. This build has no
// notification facility: nothing is shown.
void Toast(const std::string& title, const std::string& message);

// What shows a notification: the title, the message and the severity of
// what it tells ("low", "warning" or "high"), which a desktop may show as the
// notification's urgency.
using Notify = std::function<void(const std::string& title, const std::string& message, std::string_view severity)>;

// `Toast` as a `Notify`: the severity is not shown.
void ToastOf(const std::string& title, const std::string& message, std::string_view severity);

}  // namespace bw::notify
