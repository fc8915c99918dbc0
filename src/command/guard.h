#pragma once
// The command guard: for each signed directive the fleet delivers, whether
// the agent may act on it. Checks, in order: a result already recorded for
// the directive id (replayed as it stands), the trusted key, envelope and
// signature, enrolment epoch and counter against the ledger, the identity of
// the live target process, and the safety floor.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command/directive.h"
#include "command/floor.h"
#include "command/ledger.h"
#include "command/target.h"
#include "command/verify.h"
#include "core/clock.h"

namespace bw::command {

// Exactly one of the three is set.
struct Decision {
  // The counter has been advanced and saved: the caller runs the action and
  // records its outcome under the directive id.
  bool proceed = false;
  // Handled before: the caller re-reports this and neither records nor runs
  // anything.
  std::optional<Result> replay;
  // Nothing ran: the caller logs it, records it under the directive id and
  // reports it. The message is a refusal word, or the ledger's own error
  // text when the replay state could not be read or saved.
  std::optional<Result> refusal;
};

class Guard {
 public:
  // `anchor` is the 32-byte anchor key. Without a floor every verified
  // directive proceeds; without a clock the system clock is used.
  Guard(std::string anchor, std::string selfGUID, std::unique_ptr<Store> ledger, std::optional<Floor> floor = {},
        std::optional<KeyRotation> rotation = {}, const Clock* clock = nullptr);

  Decision Handle(const TargetResolver& resolve, const SignedDirective& directive);

  // The ledger, for recording outcomes and closing it when the loop ends.
  [[nodiscard]] Store& ledger() { return *ledger_; }
  [[nodiscard]] SysTime now() const { return clock_->now(); }

 private:
  Decision refuse(const SignedDirective& directive, std::string message) const;

  std::string anchor_;
  std::string selfGUID_;
  std::unique_ptr<Store> ledger_;
  std::optional<Floor> floor_;
  std::optional<KeyRotation> rotation_;
  const Clock* clock_;
};

// The guard the service builds while the agent is enrolled: the built-in
// anchor (COMMAND_NO_ANCHOR when none is pinned, and then no guard), the
// agent's GUID, the SQLite ledger at `ledgerPath` or an in-memory one when it
// cannot be opened (logged), and the service floor on the system clock.
std::expected<std::unique_ptr<Guard>, Refusal> NewServiceGuard(
    std::string selfGUID, const std::filesystem::path& ledgerPath, std::vector<std::string> businessCritical,
    std::function<bool(std::int64_t, std::string_view)> isProtected);
// The same with the anchor given as its Base64 text.
std::expected<std::unique_ptr<Guard>, Refusal> newServiceGuard(
    std::string_view anchorText, std::string selfGUID, const std::filesystem::path& ledgerPath,
    std::vector<std::string> businessCritical, std::function<bool(std::int64_t, std::string_view)> isProtected,
    const Clock& clock);

}  // namespace bw::command
