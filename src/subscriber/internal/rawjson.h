#pragma once
// The exact text of values inside a JSON document, for the parts the fleet
// link must keep byte for byte (a signature covers them). The text must be
// well-formed JSON (checked by the parser first); these only find the
// boundaries.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bw::subscriber::internal {

// The text of each member value of the object `text`, by decoded key; of
// repeated keys the last one counts, as in the parsed document.
Result<std::map<std::string, std::string_view>> rawMembers(std::string_view text);

// The text of each element of the array `text`.
Result<std::vector<std::string_view>> rawElements(std::string_view text);

}  // namespace bw::subscriber::internal
