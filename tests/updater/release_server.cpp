#include "release_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/socket.h>

#include <utility>
#include <stdexcept>

namespace bw::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Throwing aborts the fixture's construction, so a test never runs against a half-built server.
void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("release server: ") + what);
  }
}

struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The certificate and the key of `leaf`, read from their PEM text.
std::pair<std::unique_ptr<X509, CertFree>, KeyPtr> parsed(const TestCA::Leaf& leaf) {
  // The BIOs read directly from the leaf's strings, and the leaf lives until the end of the
  // caller's full expression.
  BIO* certBio = BIO_new_mem_buf(leaf.certPem.data(), static_cast<int>(leaf.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(leaf.keyPem.data(), static_cast<int>(leaf.keyPem.size()));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr));
  // The BIOs are freed before require, so a throw does not leak them.
  BIO_free(certBio);
  BIO_free(keyBio);
  require(cert != nullptr && key != nullptr, "read certificate");
  return {std::move(cert), std::move(key)};
}

}  // namespace

ReleaseServer::ReleaseServer(const std::filesystem::path& dir, int port) : ca_(std::make_unique<TestCA>()) {
  caFile_ = dir / "test-ca.pem";
  ca_->writeCert(caFile_);
  const auto [cert, key] = parsed(ca_->issue("IP:127.0.0.1"));
  server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  // The fixed port is bound again by the next test while the last one's
  // connections may still be in TIME_WAIT on it.
  server_->set_socket_options([](socket_t socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  require(server_->is_valid(), "server context");
  // The pattern matches every GET path, so every unregistered path also reaches the 404 branch.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    ++hits_[request.path];
    const auto found = routes_.find(request.path);
    if (found == routes_.end()) {
      response.status = 404;
      response.set_content("404 page not found\n", "text/plain");
      return;
    }
    // A copy lets the lock be dropped before the response is built, so a concurrent set cannot
    // change the route midway.
    const Route route = found->second;
    if (route.stall) {
      // wait_for releases the mutex while waiting, so other requests, set and hits keep working.
      // The stall ends on shutdown or after 60 seconds, then answers 503.
      stopping_.wait_for(lock, std::chrono::seconds(60), [this] { return stopped_; });
      response.status = 503;
      return;
    }
    lock.unlock();
    response.status = route.status;
    if (!route.location.empty()) {
      response.set_header("Location", route.location);
    }
    response.set_content(route.body, "application/octet-stream");
  });
  // A port of 0 lets the system choose; a fixed port that fails to bind leaves port_ unset, and
  // the require below throws.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  require(port_ > 0, "bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose accept loop has begun.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  require(server_->is_running(), "listen");
}

ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(mutex_);
    // stopped_ is set under the mutex, so a handler checking its predicate cannot miss it before
    // the notify.
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// The scheme is https and the host is the IP the certificate was issued for.
std::string ReleaseServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

// A new route replaces any earlier one at the same path. This is why tests can serve a path again
// with a different body.
void ReleaseServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

void ReleaseServer::serve(const std::string& path, std::string body, int status) {
  Route route;
  route.status = status;
  route.body = std::move(body);
  set(path, std::move(route));
}

void ReleaseServer::redirect(const std::string& path, int status, const std::string& location) {
  // A redirect route has an empty body and sends only its status and Location.
  Route route;
  route.status = status;
  route.location = location;
  set(path, std::move(route));
}

void ReleaseServer::stall(const std::string& path) {
  Route route;
  // The status is unused: a stalled request always ends with 503.
  route.stall = true;
  set(path, std::move(route));
}

int ReleaseServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = hits_.find(path);
  // A path never requested counts 0.
  return found == hits_.end() ? 0 : found->second;
}

struct TestSigner::Key {
  KeyPtr key;
};

TestSigner::TestSigner() : key_(std::make_unique<Key>()) {
  key_->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  require(key_->key != nullptr, "Ed25519 key");
}

TestSigner::~TestSigner() = default;

std::string TestSigner::publicKey() const {
  // Ed25519 raw public keys are 32 bytes.
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  require(EVP_PKEY_get_raw_public_key(key_->key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) == 1,
          "raw public key");
  return base64(raw);
}

std::string TestSigner::sign(const std::string& message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 signatures are 64 bytes. Ed25519 needs a one-shot EVP_DigestSign with no separate
  // digest, hence the null digest in the init.
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_->key.get()) == 1 &&
                  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // The context is freed before require, so a failed sign does not leak it.
  EVP_MD_CTX_free(md);
  require(ok, "sign");
  return base64(signature);
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For 32 bytes that gives 4*11+1 = 45, n is 44, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Each of the 32 digest bytes becomes two lowercase hex digits, high nibble first: 64
  // characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

}  // namespace bw::testing
