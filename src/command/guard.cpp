/*
 * Runs a signed directive through the guard's checks in a fixed order and turns the first failure
 * into a refusal Decision. The ledger is read first, so a directive already recorded is replayed
 * without being verified again. The key, envelope and signature are checked before the counter is
 * touched, so a directive that fails them never changes the replay state. Only after the advanced
 * counter has been saved are the live target and the floor checked, so refusals from those checks
 * still spend the counter.
 */
#include "command/guard.h"

#include "command/counter.h"
#include "core/build_info.h"

namespace bw::command {

// A null clock falls back to the system clock, so clock_ is never null after construction.
Guard::Guard(std::string anchor, std::string selfGUID, std::unique_ptr<Store> ledger, std::optional<Floor> floor,
             std::optional<KeyRotation> rotation, const Clock* clock)
    : anchor_(std::move(anchor)),
      selfGUID_(std::move(selfGUID)),
      ledger_(std::move(ledger)),
      floor_(std::move(floor)),
      rotation_(std::move(rotation)),
      clock_(clock != nullptr ? clock : &systemClock()) {}

// The refusal carries the directive's own action word with OK false, so the caller can record and
// report it like an outcome.
Decision Guard::refuse(const SignedDirective& directive, std::string message) const {
  return Decision{.proceed = false,
                  .replay = std::nullopt,
                  .refusal = Result{.OK = false, .Action = directive.Action, .Message = std::move(message)}};
}

Decision Guard::Handle(const TargetResolver& resolve, const SignedDirective& directive) {
  // A lookup error is not a refusal: the directive is then handled as new.
  if (auto seen = ledger_->SeenResult(directive.DirectiveID); seen && seen->has_value()) {
    return Decision{.proceed = false, .replay = std::move(**seen), .refusal = std::nullopt};
  }
  // The trusted key is worked out again for each directive from the anchor and the optional
  // rotation; a rotation that fails its anchor signature refuses the directive with that word.
  const auto key = TrustedKey(anchor_, rotation_);
  if (!key) {
    return refuse(directive, std::string(word(key.error())));
  }
  if (const auto verified = Verify(*key, selfGUID_, now(), directive); !verified) {
    return refuse(directive, std::string(word(verified.error())));
  }
  const auto stored = ledger_->Counter();
  if (!stored) {
    return refuse(directive, stored.error().message());
  }
  // advanceCounter compares the stored epoch and counter with the directive's; its failure word
  // becomes the refusal message.
  const auto next = advanceCounter(*stored, directive.EnrollEpoch, directive.Counter);
  if (!next) {
    return refuse(directive, std::string(word(next.error())));
  }
  // The counter is saved before the target checks, so a directive refused below cannot later be
  // accepted with the same counter.
  if (auto saved = ledger_->SaveCounter(*next); !saved) {
    return refuse(directive, saved.error().message());
  }
  // From here on the counter is spent, whatever happens next.
  ObservedProcess target;
  // Node actions skip resolution and leave target empty, so the floor receives an empty name, path
  // and publisher for them.
  if (!isNodeAction(directive.Action)) {
    target = resolve(directive.Target.PID);
    // An unreadable creation time (0) never vouches for the process.
    if (!target.Found || target.CreatedMs <= 0 || target.CreatedMs != directive.Target.StartTimeUnixMs) {
      // A pid reused by another process carries a different creation time, and this comparison
      // refuses it.
      return refuse(directive, std::string(word(Refusal::TargetMismatch)));
    }
  }
  if (floor_) {
    if (const auto passed = floor_->Check(directive.Action, directive.Target, target.Name, target.ExePath,
                                          target.Publisher);
        !passed) {
      return refuse(directive, std::string(word(passed.error())));
    }
  }
  return Decision{.proceed = true, .replay = std::nullopt, .refusal = std::nullopt};
}

std::expected<std::unique_ptr<Guard>, Refusal> newServiceGuard(
    std::string_view anchorText, std::string selfGUID, const std::filesystem::path& ledgerPath,
    std::vector<std::string> businessCritical, std::function<bool(std::int64_t, std::string_view)> isProtected,
    const Clock& clock) {
  auto anchor = anchorFromText(anchorText);
  if (!anchor) {
    return std::unexpected(anchor.error());
  }
  // No key rotation is configured here, so the anchor itself is the trusted key; the ledger falls
  // back to memory when the file cannot be opened.
  return std::make_unique<Guard>(std::move(*anchor), std::move(selfGUID), OpenStoreOrMemory(ledgerPath),
                                 serviceFloor(std::move(isProtected), std::move(businessCritical), clock),
                                 std::nullopt, &clock);
}

std::expected<std::unique_ptr<Guard>, Refusal> NewServiceGuard(
    std::string selfGUID, const std::filesystem::path& ledgerPath, std::vector<std::string> businessCritical,
    std::function<bool(std::int64_t, std::string_view)> isProtected) {
  // Uses the anchor text built into the binary and the system clock.
  return newServiceGuard(build::kCommandAnchor, std::move(selfGUID), ledgerPath, std::move(businessCritical),
                         std::move(isProtected), systemClock());
}

}  // namespace bw::command
