#pragma once
// A stand-in for the fleet API in tests: HTTPS on 127.0.0.1 with a server
// certificate from a test CA made on the spot, recording every request and
// answering from a per-test script.
//
//   TempDir dir;
//   FleetServer fleet(dir.path());                   // any free port
//   ScopedEnv trust("SSL_CERT_FILE", fleet.caFile()); // the client trusts the test CA
//   fleet.reply("POST", "/api/bwk/agents/enroll", {.body = R"({"enrollment":{"agentGuid":"g1"}})"});
//   ... the code under test posts to fleet.base() + "/api/bwk/agents/enroll" ...
//   ASSERT_TRUE(fleet.waitFor("/api/bwk/agents/enroll", 1));
//   EXPECT_EQ(fleet.requests("/api/bwk/agents/enroll")[0].json()["orgToken"], "COMP-1");
//
// The server reads one request per connection and answers with
// "Connection: close", or with `Options::keepAlive` reads request after
// request on a connection until the client closes it. A path without a
// script gets `defaultReply` (200 with "{}"). Scripts are per method and
// path (the path without its query).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_pki.h"

struct ssl_st;

namespace bw::testing {

// One answer of the server.
struct FleetReply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Never answers; the connection stays open until the client gives up or
  // the server stops.
  bool hang = false;
  // Closes the connection after reading the request, without a word.
  bool drop = false;
  // Announces the whole body's length but sends only its first `cutAfter`
  // bytes, then closes the connection.
  std::optional<std::size_t> cutAfter = std::nullopt;
  // Sends `body` followed by this many filler bytes ('x'), produced piece
  // by piece rather than held in memory, for oversized answers.
  std::uint64_t filler = 0;
  // Answers as a kept-alive connection would, then closes the connection
  // (a server ending an idle connection).
  bool closeAfter = false;
};

// One recorded request.
struct FleetRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", or ""
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The host name the client sent in TLS's server name indication ("" for
  // none).
  std::string serverName;

  // The first value of a header (name compared case-insensitively), or "".
  [[nodiscard]] std::string header(const std::string& name) const;
  // The body parsed as JSON (null when it is not JSON).
  [[nodiscard]] nlohmann::json json() const;
};

class FleetServer {
 public:
  struct Options {
    // 0: any free port. A fixed port (such as the test build's fleet port)
    // needs the ctest RESOURCE_LOCK of that port.
    int port = 0;
    // A socket already bound to 127.0.0.1 (a `ReservedPort` released) to
    // listen on instead; `port` is then ignored.
    int socket = -1;
    // subjectAltName of the server certificate; another name than
    // 127.0.0.1 makes a certificate for the wrong host.
    std::string altNames = "IP:127.0.0.1";
    // Keeps connections open for further requests.
    bool keepAlive = false;
    // The CA to sign the server certificate with (null: a new one), so that
    // a server started again on the same port is trusted as before.
    std::shared_ptr<TestCA> ca = nullptr;
  };

  // Makes the test CA, writes its certificate to `caFile()` inside `dir`,
  // and starts listening.
  explicit FleetServer(const std::filesystem::path& dir);
  FleetServer(const std::filesystem::path& dir, Options options);
  // Stops listening, ends every open connection and joins all threads.
  ~FleetServer();
  FleetServer(const FleetServer&) = delete;
  FleetServer& operator=(const FleetServer&) = delete;

  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string base() const;
  [[nodiscard]] int port() const { return port_; }
  // PEM file of the test CA.
  [[nodiscard]] std::string caFile() const { return caFile_.string(); }
  [[nodiscard]] const TestCA& ca() const { return *ca_; }
  [[nodiscard]] std::shared_ptr<TestCA> sharedCa() const { return ca_; }

  // Every later `method` request to `path` gets `reply`.
  void reply(const std::string& method, const std::string& path, FleetReply reply);
  // The next requests get these replies in order; the last one then repeats.
  void script(const std::string& method, const std::string& path, std::vector<FleetReply> replies);
  // The answer for paths without a script.
  void defaultReply(FleetReply reply);
  // Every later `method` request to `path` is answered by `responder`
  // (called on the connection's thread, outside the server's lock); it
  // takes precedence over a script.
  using Responder = std::function<FleetReply(const FleetRequest&)>;
  void respond(const std::string& method, const std::string& path, Responder responder);

  // Requests received so far, in arrival order (all, or those for `path`).
  [[nodiscard]] std::vector<FleetRequest> requests() const;
  [[nodiscard]] std::vector<FleetRequest> requests(const std::string& path) const;
  [[nodiscard]] int count(const std::string& path) const;
  // Connections accepted so far.
  [[nodiscard]] int connections() const;
  // Waits up to `limit` until no connection is open any more.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits up to `limit` until `path` has been asked for `n` times.
  bool waitFor(const std::string& path, int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Body bytes written for `path` so far (with filler; what the client
  // actually took may be less).
  [[nodiscard]] std::uint64_t bytesSent(const std::string& path) const;
  // Forgets the recorded requests.
  void clearRequests();

 private:
  struct Tls;
  void acceptLoop();
  void serve(int fd);
  // Reads one request (`data` holds bytes read before and keeps those read
  // past it); false at the end of the connection.
  bool readRequest(ssl_st* ssl, std::string& data, FleetRequest& request);
  // Writes the answer; false when the connection ends with it.
  bool answer(ssl_st* ssl, const FleetRequest& request, const FleetReply& reply);
  FleetReply next(const std::string& method, const std::string& path);

  std::shared_ptr<TestCA> ca_;
  std::unique_ptr<Tls> tls_;
  std::filesystem::path caFile_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  bool keepAlive_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::set<int> open_;  // connections being served
  int active_ = 0;      // connection threads still running
  std::map<std::pair<std::string, std::string>, std::deque<FleetReply>> scripts_;
  std::map<std::pair<std::string, std::string>, Responder> responders_;
  FleetReply default_;
  std::vector<FleetRequest> requests_;
  std::map<std::string, std::uint64_t> sent_;
};

// Sets an environment variable for the life of the object (nullopt: unsets
// it) and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A plain HTTP CONNECT proxy on 127.0.0.1 (any free port) that records the
// targets asked for and relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;
  // The "host:port" of every CONNECT so far, and the Proxy-Authorization
  // header sent with each ("" when none).
  [[nodiscard]] std::vector<std::string> targets() const;
  [[nodiscard]] std::vector<std::string> authorizations() const;

 private:
  void acceptLoop();
  void relay(int client);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> open_;
  int active_ = 0;
  std::vector<std::string> targets_;
  std::vector<std::string> authorizations_;
};

}  // namespace bw::testing
