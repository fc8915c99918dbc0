// This platform's desktop notification: there is none.

#include "notify/notify.h"

namespace bw::notify {

void Toast(const std::string& title, const std::string& message) {
  (void)title;
  (void)message;
}

}  // namespace bw::notify
