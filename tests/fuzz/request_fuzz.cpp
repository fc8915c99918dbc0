// Bytes as a connection delivers them, read the way the listener reads a
// request: the request line, the header fields, a body of a declared length
// or in chunks, under the service's limits and under small ones.
//
// Input: a flags byte (bit 0: small limits), then the bytes of the request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  bw::server::ListenerLimits limits;
  if ((data[0] & 1) != 0) {
    limits.maxHeadBytes = 512;
    limits.maxTargetBytes = 64;
    limits.maxLineBytes = 128;
    limits.maxBodyBytes = 32;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto parsed = bw::server::parseRequest(bytes, limits);
  if (parsed.request) {
    if (parsed.request->body.size() > limits.maxBodyBytes || parsed.refusal != 0) {
      __builtin_trap();  // a request is whole and within the limits, or refused
    }
  } else if (parsed.refusal != 0 && parsed.refusal != 400 && parsed.refusal != 413 && parsed.refusal != 414) {
    __builtin_trap();  // refusals keep the answers they always had
  }
  return 0;
}
