#pragma once
// The agent secret the fleet issued, as the configuration keeps it: the
// secret's bytes in standard Base64 in the subscriber section's
// "agentSecretEnc". On this platform the only other protection is the
// configuration file's owner-only permission.

#include <string>
#include <string_view>

#include "config/config.h"

namespace bw::secret {

// The stored form of `secret`.
std::string encode(std::string_view secret);

// The agent secret of `record`: empty without a subscriber section, with an
// empty "agentSecretEnc", or when that is not valid standard Base64.
std::string currentSecret(const config::Record& record);
std::string currentSecret(const config::Config& config);

// Stores `secret` in the subscriber section and saves the configuration
// (the save's outcome is not examined). Does nothing without a subscriber
// section. The secret belongs to the enrollment it was issued for: when the
// file meanwhile holds another agent's enrollment (a new `enroll` while this
// agent runs), the file keeps that one's secret.
void storeSecret(config::Config& config, std::string_view secret);

}  // namespace bw::secret
