#include "enforce/enforce.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/json_body.h"
#include "core/text.h"
#include "enforce/hook.h"

namespace bw::enforce {
namespace {

// Lower-case, sorted for binary search.
constexpr std::array<std::string_view, 15> kProtectedNames = [] {
  std::array<std::string_view, 15> names{
      "system",       "system idle process", "registry",       "memory compression",
      "smss.exe",     "csrss.exe",           "wininit.exe",    "winlogon.exe",
      "services.exe", "lsass.exe",           "lsaiso.exe",     "svchost.exe",
      "fontdrvhost.exe", "dwm.exe",          "brackenwatch-agent.exe",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

Result refuse(std::string_view action, std::int64_t pid, std::string message) {
  return Result{.OK = false, .Action = std::string(action), .PID = pid, .ExePath = {}, .Message = std::move(message)};
}

}  // namespace

bool IsKnownAction(std::string_view action) {
  return action == kKill || action == kSuspend || action == kResume || action == kBlockNetwork ||
         action == kUnblockNetwork;
}

json::Record Encode(const Result& result) {
  json::Record out = json::Record::object();
  out["ok"] = result.OK;
  out["action"] = result.Action;
  out["pid"] = result.PID;
  json::putIf(out, "exePath", result.ExePath);
  json::putIf(out, "message", result.Message);
  return out;
}

json::Map Answer(const Result& result) {
  return json::Map{{"ok", result.OK},
                   {"action", result.Action},
                   {"pid", result.PID},
                   {"exePath", result.ExePath},
                   {"message", result.Message}};
}

std::optional<ActionRequest> ReadActionRequest(std::string_view body) {
  const auto document = json::parseBody(body);
  if (!document) {
    return std::nullopt;
  }
  ActionRequest request;
  json::Decoder in(*document, "process action");
  in.field("pid", request.PID).field("action", request.Action).field("name", request.Name);
  if (!in.ok() || request.PID <= 0 || request.Action.empty()) {
    return std::nullopt;
  }
  return request;
}

bool IsProtected(std::int64_t pid, std::string_view name) {
  if (pid <= 4 || pid == static_cast<std::int64_t>(::getpid())) {
    return true;
  }
  const std::string lowered = lowerUnicode(trimSpace(name));
  return std::binary_search(kProtectedNames.begin(), kProtectedNames.end(), std::string_view(lowered));
}

Result Apply(std::string_view action, std::int64_t pid, std::string_view name) {
  if (!IsKnownAction(action)) {
    return refuse(action, pid, "unknown action");
  }
  if (pid < 1) {
    return refuse(action, pid, "invalid pid");
  }
  if (IsProtected(pid, name)) {
    return refuse(action, pid, "refused: protected/critical process");
  }
  return runAction(action, pid);
}

ActionSet refusingActions() {
  return ActionSet{.apply = [](std::string_view action, std::int64_t pid, std::string_view name,
                               std::optional<std::int64_t>) { return Apply(action, pid, name); },
                   .isProtected = IsProtected};
}

}  // namespace bw::enforce
