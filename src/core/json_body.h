#pragma once
// Request bodies: only the first JSON value of a body is read; whatever
// follows it is ignored, so a client that appends a line break or a second
// document is still understood.

#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace bw::json {

// The text of the first JSON value of `body` (leading white space dropped),
// or the whole body when no complete value can be found.
std::string_view firstValue(std::string_view body);

// Parses the first JSON value of `body` (see `parse`).
Result<Map> parseBody(std::string_view body);

}  // namespace bw::json
