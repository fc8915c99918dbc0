#pragma once
// A certificate authority made on the spot for tests, and server
// certificates it signs (P-256 keys, valid from an hour ago for a week).

#include <filesystem>
#include <memory>
#include <string>

namespace bw::testing {

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate in PEM form.
  [[nodiscard]] std::string certPem() const;
  // Writes the CA certificate to `path` (PEM), as SSL_CERT_FILE wants it.
  void writeCert(const std::filesystem::path& path) const;

  // A server certificate and its key, both PEM. `altNames` is an OpenSSL
  // subjectAltName value: "IP:127.0.0.1", "DNS:fleet.invalid", ...
  struct Leaf {
    std::string certPem;
    std::string keyPem;
  };
  [[nodiscard]] Leaf issue(const std::string& altNames) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace bw::testing
