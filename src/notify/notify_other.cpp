// This platform's desktop notification: there is none.

#include "notify/notify.h"

namespace bw::notify {

void Toast(const std::string& title, const std::string& message) {
  (void)title;
  (void)message;
}

void ToastOf(const std::string& title, const std::string& message, std::string_view severity) {
  (void)severity;
  Toast(title, message);
}

}  // namespace bw::notify
