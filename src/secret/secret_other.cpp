// This platform's stored form of the agent secret: standard Base64 in an
// owner-only file.

#include "crypto/crypto.h"
#include "secret/secret.h"

namespace bw::secret {

std::string encode(std::string_view secret) { return crypto::encodeBase64(secret); }

std::string currentSecret(const config::Record& record) {
  // A missing section or an empty value returns empty without decoding.
  if (!record.Subscriber || record.Subscriber->AgentSecretEnc.empty()) {
    return {};
  }
  // A value that is not valid Base64 also yields empty, so callers cannot tell it from no secret.
  return crypto::decodeBase64(record.Subscriber->AgentSecretEnc).value_or(std::string());
}

std::string currentSecret(const config::Config& config) { return currentSecret(*config.view()); }

void storeSecret(config::Config& config, std::string_view secret) {
  const auto current = config.view();
  if (!current->Subscriber) {
    return;
  }
  // The agent GUID is copied before the update. The write then lands only if the record still
  // belongs to the same enrollment, and another agent's enrollment keeps its own secret.
  const std::string agent = current->Subscriber->AgentGUID;
  const std::string stored = encode(secret);
  ignore(config.Update([&](config::Record& record) {
           if (record.Subscriber && record.Subscriber->AgentGUID == agent) {
             record.Subscriber->AgentSecretEnc = stored;
           }
         }),
         "store the agent secret");
}

}  // namespace bw::secret
