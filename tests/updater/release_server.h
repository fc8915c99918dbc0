#pragma once
// A release server for the updater's tests and benchmark: HTTPS on
// 127.0.0.1 with a certificate from a test CA made on the spot, serving
// whatever the test puts at each path.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_pki.h"

namespace httplib {
class SSLServer;
}

namespace bw::testing {

// One answer of the server.
struct Route {
  int status = 200;
  std::string body;
  std::string location;  // sent as "Location" when set (redirects)
  bool stall = false;    // never answers until the server stops
};

class ReleaseServer {
 public:
  // Makes the test CA (its certificate written to `caFile()` inside `dir`)
  // and a server certificate for 127.0.0.1, and starts listening on `port`
  // (0: a free port the system picks; a fixed port belongs to the test build's
  // release origin and its tests carry a ctest resource lock).
  explicit ReleaseServer(const std::filesystem::path& dir, int port = 0);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string base() const;
  // PEM file of the test CA.
  [[nodiscard]] std::string caFile() const { return caFile_.string(); }

  // Answers `path` ("/downloads/latest.json") with `route`; other paths get
  // 404.
  void set(const std::string& path, Route route);
  // Shorthands for set().
  void serve(const std::string& path, std::string body, int status = 200);
  void redirect(const std::string& path, int status, const std::string& location);
  void stall(const std::string& path);
  // How often `path` was asked for.
  [[nodiscard]] int hits(const std::string& path) const;

 private:
  std::unique_ptr<TestCA> ca_;
  std::filesystem::path caFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

// An Ed25519 key pair for signing manifests in tests.
class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The public key as standard Base64 of 32 bytes.
  [[nodiscard]] std::string publicKey() const;
  // The signature of `message` as standard Base64.
  [[nodiscard]] std::string sign(const std::string& message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// Standard Base64 with padding.
std::string base64(const std::string& bytes);
// SHA-256 of `bytes` as lower-case hexadecimal.
std::string sha256Hex(const std::string& bytes);

}  // namespace bw::testing
