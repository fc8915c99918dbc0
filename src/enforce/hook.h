#pragma once
// This platform's process-control and host-isolation hooks
// (enforce_<platform>.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/enforce.h"

namespace bw::enforce {

// Runs a validated action against an unprotected process.
Result runAction(std::string_view action, std::int64_t pid);

// Host isolation: blocks all traffic except to `addresses` and for the
// agent's executable; lifts it by restoring the captured policy.
Result isolateHost(const std::string& exePath, const std::vector<std::string>& addresses);
Result unIsolateHost(const std::string& priorPolicy);
// The firewall policy to restore after isolation, as text.
std::string priorFirewallPolicy();
// The agent's own executable path; empty when it cannot be determined.
std::string selfExecutable();

}  // namespace bw::enforce
