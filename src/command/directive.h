#pragma once
// Records of the signed-directive path shared by the guard, the ledger and
// the directive loop.

#include <string>

namespace bw::command {

// The outcome of one directive, as recorded in the ledger and reported to
// the fleet ("ok", "action", "message").
struct Result {
  bool OK = false;
  std::string Action;
  std::string Message;
  friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace bw::command
