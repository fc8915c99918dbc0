#pragma once
// A private D-Bus daemon for tests: a bus of its own in a temporary folder,
// started as a child and stopped by its pid.

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace bw::testing {

class PrivateBus {
 public:
  enum class Kind { System, Session };
  explicit PrivateBus(Kind kind);

  // False when dbus-daemon could not be started (see why()).
  [[nodiscard]] bool running() const { return !address_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }
  // "unix:path=..."
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
  std::string why_;
};

}  // namespace bw::testing
