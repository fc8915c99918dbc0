#pragma once
// The agent's own certificate authority and the server certificate for
// "localhost", 127.0.0.1 and ::1 that the local HTTPS service presents.
// Created on first start in the certificate folder, reused afterwards.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace bw::cert {

inline constexpr const char* kCaCertFile = "bw-local-ca.pem";
inline constexpr const char* kCaKeyFile = "bw-local-ca-key.pem";
inline constexpr const char* kLeafCertFile = "agent-leaf-cert.pem";
inline constexpr const char* kLeafKeyFile = "agent-leaf-key.pem";

// A TLS server certificate: the leaf and its private key, as PEM text,
// checked to parse and to belong together.
struct ServerCert {
  std::string certPem;
  std::string keyPem;
};

struct Ensured {
  ServerCert tls;
  std::filesystem::path leafPath;  // the leaf certificate file
  bool created = false;            // the leaf was issued by this call
};

// Loads the CA and the leaf from `dir`, generating whatever is missing.
Result<Ensured> Ensure(const std::filesystem::path& dir);

// Registers the CA with the platform's trust store. On this platform there is
// none: succeeds when the CA file exists. `machineWide` has no effect here.
Result<void> TrustCA(const std::filesystem::path& dir, bool machineWide);

}  // namespace bw::cert
