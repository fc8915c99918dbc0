#pragma once
// This platform's process-control hook (enforce_<platform>.cpp).

#include <cstdint>
#include <string_view>

#include "enforce/enforce.h"

namespace bw::enforce {

// Runs a validated action against an unprotected process.
Result runAction(std::string_view action, std::int64_t pid);

}  // namespace bw::enforce
