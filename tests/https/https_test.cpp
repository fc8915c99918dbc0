/*
 * Drives https::send and https::download against local peers. TestServer is an httplib TLS server
 * whose certificate comes from cert::Ensure, and its CA reaches the client through
 * Options::caFile. Raw loopback sockets stall the connect or the TLS handshake, and the
 * FleetServer support server records what it saw. The tests pin down redirect rules, credential
 * handling across hosts, body and head limits, time limits and cancellation through Context,
 * certificate trust, and connection reuse through Session. Failures are compared as full messages
 * made of the method, the quoted URL, a colon and the reason.
 */
#include "https/https.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <thread>

#include "cert/cert.h"
#include "support/fleet_server.h"
#include "support/temp_dir.h"

namespace bw::https {
namespace {

using namespace std::chrono_literals;

// A local HTTPS server with a certificate for localhost from a test CA.
class TestServer {
 public:
  // dir_ is declared before certs_, so the directory already exists when cert::Ensure writes into
  // it. Reordering those members would break construction.
  TestServer() : certs_(cert::Ensure(dir_.path()).value()) {
    // The callback fills the server's TLS context from the PEM text held in certs_. A length of -1
    // makes OpenSSL read up to the terminating NUL.
    server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
      BIO* certBio = BIO_new_mem_buf(certs_.tls.certPem.data(), -1);
      BIO* keyBio = BIO_new_mem_buf(certs_.tls.keyPem.data(), -1);
      X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
      // The context takes its own references to the certificate and key, so the local copies and
      // both BIOs are freed whatever happened. The result reports whether both were accepted.
      const bool ok = SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(certBio);
      BIO_free(keyBio);
      return ok;
    });
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    // A redirect with the default status to a path that answers "hello".
    server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server_->Get("/downgrade", [](const httplib::Request&, httplib::Response& res) {
      // Sends a TLS request on to plain http at port 1; the client must refuse this before
      // connecting.
      res.set_redirect("http://127.0.0.1:1/hello");
    });
    // The relative target equals the path's own last segment, so /loop redirects to itself forever
    // and the client gives up after 10 hops.
    server_->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("loop", 307); });
    server_->Get("/dir/relative", [](const httplib::Request&, httplib::Response& res) {
      // "next" resolves against /dir/relative to /dir/next. This checks relative resolution with
      // the method-keeping 308.
      res.set_redirect("next", 308);
    });
    server_->Get("/dir/next", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    // /hello has only a GET handler, so a successful answer after this 303 proves the client
    // switched the POST to GET.
    server_->Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello", 303);
    });
    // Answers with both credential headers joined by "|", so a bare "|" shows that both were
    // dropped.
    server_->Get("/credentials", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("Cookie"), "text/plain");
    });
    server_->Get("/same-host", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/credentials");
    });
    server_->Get("/other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1:" + std::to_string(port_) + "/credentials");
    });
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 5000 bytes, which is above the 4096 and 1000 byte caps used below.
      res.set_content(std::string(5000, 'b'), "application/octet-stream");
    });
    server_->Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // 1500 ms outlasts both the 300 ms time limit and the 200 ms cancellation, so those requests
      // must end while the handler still sleeps.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server_->Get("/huge-head", [](const httplib::Request&, httplib::Response& res) {
      // A 70 KiB header pushes the answer head past the 64 KiB limit checked in HttpsLimits.
      res.set_header("X-Filler", std::string(70 * 1024, 'h'));
      res.set_content("hello", "text/plain");
    });
    server_->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called with the number of bytes sent so far. Offsets 0 through 5000 each
      // add 1000 bytes, so six pieces make 6000 bytes before done() at offset 6000.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset < 6000) {
          const std::string piece(1000, 'c');
          sink.write(piece.data(), piece.size());
        } else {
          sink.done();
        }
        return true;
      });
    });
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Copies X-Test into X-Seen and echoes the body, so one request checks that both request
      // headers and body arrive.
      res.set_header("X-Seen", req.get_header_value("X-Test"));
      res.set_content(req.body, "application/json");
    });
    // Binding before listening fixes the port, so url() works before the thread starts.
    // listen_after_bind blocks, which is why it runs on its own thread.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waiting until the server runs keeps the first request from racing the listener.
    while (!server_->is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~TestServer() {
    // stop() ends the blocking listen; without it, join() would never return.
    server_->stop();
    thread_.join();
  }

  // Uses the host name localhost, not an address.
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  Options options() const {
    Options o;
    // Points at the test CA written by cert::Ensure, so verification succeeds without the system
    // trust store.
    o.caFile = (dir_ / cert::kCaCertFile).string();
    return o;
  }

 private:
  testing::TempDir dir_;
  cert::Ensured certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Https, RepliesRedirectsAndHeaders) {
  TestServer server;
  // send takes the method, URL, headers, body and options, and returns either the reply or an
  // error.
  auto reply = send("GET", server.url("/hello"), {}, {}, server.options());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");

  // A 404 comes back as a reply with its body, not as an error.
  reply = send("GET", server.url("/missing"), {}, {}, server.options());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "no such thing");

  reply = send("GET", server.url("/moved"), {}, {}, server.options());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");

  reply = send("POST", server.url("/echo"), {{"X-Test", "yes"}, {"Content-Type", "application/json"}}, "{\"a\":1}",
               server.options());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "{\"a\":1}");
  EXPECT_EQ(reply->headers.find("X-Seen")->second, "yes");
}

TEST(Https, RedirectsStayOnTls) {
  TestServer server;
  struct Case {
    std::string method;
    std::string path;
    std::string failure;  // empty: the answer is "hello"
  };
  // Every case sends the body "x". On failure the message names the starting method and URL, not
  // the redirect target.
  const Case cases[] = {
      {"GET", "/dir/relative", ""},
      {"POST", "/see-other", ""},
      {"GET", "/downgrade", "refusing redirect from https to \"http://127.0.0.1:1/hello\""},
      {"GET", "/loop", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.method, server.url(c.path), {}, "x", server.options());
    if (c.failure.empty()) {
      ASSERT_TRUE(reply.has_value()) << c.path << ": " << reply.error().message();
      EXPECT_EQ(reply->body, "hello") << c.path;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.path;
      EXPECT_EQ(reply.error().message(),
                (c.method == "GET" ? "Get \"" : "Post \"") + server.url(c.path) + "\": " + c.failure);
    }
  }
}

TEST(Https, CredentialsStayWithTheirHost) {
  TestServer server;
  const Headers credentials{{"Authorization", "Bearer t"}, {"Cookie", "c=1"}};
  // Authorization and Cookie survive a redirect to the same host but are dropped when the redirect
  // switches to 127.0.0.1.
  auto reply = send("GET", server.url("/same-host"), credentials, {}, server.options());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "Bearer t|c=1");
  reply = send("GET", server.url("/other-host"), credentials, {}, server.options());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "|");
}

TEST(Https, LimitsAndFailures) {
  TestServer server;
  Options capped = server.options();
  // The 5000-byte body over a 4096-byte cap fails the request unless cut is set.
  capped.maxBody = 4096;
  auto reply = send("GET", server.url("/big"), {}, {}, capped);
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find("exceeds 4096 bytes"), std::string::npos) << reply.error().message();

  // Cut instead of failing: the first 4096 bytes count as the whole body.
  capped.cut = true;
  reply = send("GET", server.url("/big"), {}, {}, capped);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, std::string(4096, 'b'));

  Options quick = server.options();
  quick.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  reply = send("GET", server.url("/stall"), {}, {}, quick);
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find("time limit of 300ms exceeded"), std::string::npos)
      << reply.error().message();
  // Finishing under 1200 ms proves the client gave up instead of waiting out the 1500 ms handler.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

  Context ctx;
  Options cancellable = server.options();
  cancellable.cancel = &ctx;
  // Cancels from another thread 200 ms into the request.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  reply = send("GET", server.url("/stall"), {}, {}, cancellable);
  canceller.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + server.url("/stall") + "\": context canceled");
  // Already cancelled: nothing is sent.
  reply = send("GET", server.url("/stall"), {}, {}, cancellable);
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find("context canceled"), std::string::npos) << reply.error().message();

  // Without the test CA the system trust store does not know the server.
  reply = send("GET", server.url("/hello"), {}, {}, Options{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + server.url("/hello") + "\": TLS: server certificate not trusted");

  // An unsupported scheme and a URL without a host both fail.
  EXPECT_FALSE(send("GET", "ftp://localhost/x", {}, {}, Options{}).has_value());
  EXPECT_FALSE(send("GET", "https://", {}, {}, Options{}).has_value());
  // Nothing listens on this port.
  reply = send("GET", "https://127.0.0.1:1/x", {}, {}, Options{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"https://127.0.0.1:1/x\": cannot connect");
}

// A peer that accepts the connection and never answers the TLS handshake:
// the time limit and cancellation still end the request on time.
TEST(Https, SilentPeerDuringHandshake) {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. Nothing ever
  // accepts, but the kernel still completes TCP connections into the backlog, so the client ends
  // up waiting in the TLS handshake.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  Options quick;
  quick.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto reply = send("GET", url, {}, {}, quick);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + url + "\": time limit of 300ms exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  Context ctx;
  Options cancellable;
  // The 10 s limit is out of reach, so only the cancellation can end the request within 1 s.
  cancellable.timeout = 10s;
  cancellable.cancel = &ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  start = std::chrono::steady_clock::now();
  reply = send("GET", url, {}, {}, cancellable);
  canceller.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + url + "\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(listener);
}

TEST(Https, DownloadStreamsOnlySuccessfulBodies) {
  TestServer server;
  std::string received;
  // The sink receives the body in pieces; returning true keeps the download going.
  const auto sink = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto status = download(server.url("/big"), sink, server.options());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, std::string(5000, 'b'));
  received.clear();
  // For a 404, download returns the status without passing the body to the sink.
  status = download(server.url("/missing"), sink, server.options());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 404);
  EXPECT_EQ(received, "");

  // A download cut at its cap still ends with the answer's status.
  Options capped = server.options();
  capped.maxBody = 1000;
  capped.cut = true;
  // received is still empty after the 404, so exactly 1000 bytes shows the cut.
  status = download(server.url("/big"), sink, capped);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, std::string(1000, 'b'));

  // A sink that refuses the body ends the request with an error.
  status = download(server.url("/big"), [](std::string_view) { return false; }, server.options());
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find("body not accepted"), std::string::npos);
}

struct NameCase {
  std::string altNames;  // of the server's certificate
  std::string host;      // in the URL
  bool trusted;
  std::string serverName;  // what the server saw as SNI
};

// The certificate must name the host of the URL: a name among its DNS
// names (sent as SNI too), an address among its IP addresses (no SNI).
TEST(HttpsTrust, TheCertificateMustNameTheHost) {
  // Traces: a wildcard does not cover the bare name, a DNS entry spelling an address does not
  // match that address, and an IP entry does not match a name. The server sees an empty SNI
  // whenever the host is an address.
  const std::vector<NameCase> cases = {
      {"DNS:localhost", "localhost", true, "localhost"},
      {"DNS:fleet.invalid", "localhost", false, "localhost"},
      {"IP:127.0.0.1", "127.0.0.1", true, ""},
      {"DNS:localhost", "127.0.0.1", false, ""},
      {"DNS:127.0.0.1", "127.0.0.1", false, ""},
      {"IP:127.0.0.1", "localhost", false, "localhost"},
      {"DNS:*.localhost", "localhost", false, "localhost"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh directory and server, because each needs a certificate with its own
    // alternative names.
    testing::TempDir dir;
    testing::FleetServer server(dir.path(), {.altNames = c.altNames});
    Options options;
    options.caFile = server.caFile();
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/x";
    auto reply = send("GET", url, {}, {}, options);
    const std::string label = c.altNames + " for " + c.host;
    if (c.trusted) {
      ASSERT_TRUE(reply.has_value()) << label << ": " << reply.error().message();
      EXPECT_EQ(reply->status, 200) << label;
      ASSERT_EQ(server.requests().size(), 1u) << label;
      EXPECT_EQ(server.requests()[0].serverName, c.serverName) << label;
    } else {
      ASSERT_FALSE(reply.has_value()) << label;
      EXPECT_EQ(reply.error().message(), "Get \"" + url + "\": TLS: server certificate not trusted") << label;
      // No request reached the server, so a name mismatch ends the connection during the
      // handshake.
      EXPECT_EQ(server.requests().size(), 0u) << label;
    }
  }
}

// Without a CA file of its own the client trusts OpenSSL's default paths,
// which SSL_CERT_FILE replaces.
TEST(HttpsTrust, SslCertFileNamesTheTrustedCertificates) {
  testing::TempDir dir;
  testing::FleetServer server(dir.path());
  const std::string url = server.base() + "/x";
  struct Case {
    std::optional<std::string> certFile;
    bool trusted;
  };
  // An unreadable SSL_CERT_FILE only leaves the server untrusted, while an unreadable caFile,
  // tested below, gives its own error.
  const Case cases[] = {
      {server.caFile(), true},
      {std::nullopt, false},
      {(dir.path() / "missing.pem").string(), false},
  };
  for (const auto& c : cases) {
    // ScopedEnv gives SSL_CERT_FILE the case's value for this send, or leaves it unset for
    // nullopt.
    testing::ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
    auto reply = send("GET", url, {}, {}, Options{});
    EXPECT_EQ(reply.has_value(), c.trusted) << c.certFile.value_or("(unset)");
    if (!reply) {
      EXPECT_EQ(reply.error().message(), "Get \"" + url + "\": TLS: server certificate not trusted");
    }
  }
  // A CA file given by the caller that cannot be read.
  Options missing;
  missing.caFile = (dir.path() / "missing.pem").string();
  auto reply = send("GET", url, {}, {}, missing);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + url + "\": cannot load the trusted certificates");
}

// A TCP listener on a free loopback port with the given backlog; `address`
// receives where it listens.
int loopbackListener(int backlog, sockaddr_in& address) {
  // Binding to port 0 picks a free port, and getsockname fills in the port that was chosen.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return fd;
}

// A listener whose queue of accepted connections is full: the next
// connection attempt is left waiting for an answer to its SYN.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    // With a backlog of 0 and no accept, the four non-blocking connects fill the queue without
    // waiting to complete. The destructor closes them along with the listener.
    listener_ = loopbackListener(0, address);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (const int fd : fillers_) {
      ::close(fd);
    }
    ::close(listener_);
  }
  // Copies are disabled because a copy would close the same descriptors a second time.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A peer that accepts and never answers the TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    sockaddr_in address{};
    // A backlog of 16 lets connections complete, but nothing accepts them, so the TLS handshake
    // goes unanswered.
    listener_ = loopbackListener(16, address);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(listener_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
};

// The time limit and a cancellation end a request on time whichever step
// it waits in: connecting, the TLS handshake, or the answer.
TEST(HttpsStops, EveryStepEndsOnTime) {
  TestServer answering;
  FullListener full;
  SilentListener silent;
  struct Step {
    const char* name;
    std::string url;
    Options options;
  };
  // The connect and handshake steps use plain Options because they never reach certificate checks.
  const Step steps[] = {
      {"connect", "https://127.0.0.1:" + std::to_string(full.port()) + "/x", Options{}},
      {"handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/x", Options{}},
      {"answer", answering.url("/stall"), answering.options()},
  };
  for (const auto& step : steps) {
    for (const bool cancel : {false, true}) {
      Context ctx;
      Options options = step.options;
      // When cancelling, the 10 s limit is out of reach, so only the cancel can end the request
      // within 1 s. Otherwise ctx is set but never cancelled.
      options.timeout = cancel ? 10s : 300ms;
      options.cancel = &ctx;
      // The thread is created in both modes so that join() below always has a thread to join; it
      // cancels only when cancel is true.
      std::thread canceller([&] {
        if (cancel) {
          std::this_thread::sleep_for(200ms);
          ctx.cancel();
        }
      });
      const auto start = std::chrono::steady_clock::now();
      auto reply = send("GET", step.url, {}, {}, options);
      const auto took = std::chrono::steady_clock::now() - start;
      canceller.join();
      ASSERT_FALSE(reply.has_value()) << step.name;
      EXPECT_EQ(reply.error().message(),
                "Get \"" + step.url + "\": " + (cancel ? "context canceled" : "time limit of 300ms exceeded"))
          << step.name;
      EXPECT_LT(took, 1s) << step.name << (cancel ? " cancelled" : " timed out");
    }
  }
}

// The same request through a session, where the connection stays open for
// the next one: the answers, the limits and the errors are those of a
// request on its own.
TEST(HttpsSession, KeepsTheAnswersOfSingleRequests) {
  testing::TempDir dir;
  // keepAlive lets the server keep a connection open for later requests; reply() sets the answer
  // for a method and path.
  testing::FleetServer server(dir.path(), {.keepAlive = true});
  server.reply("GET", "/big", {.body = std::string(5000, 'b')});
  server.reply("GET", "/missing", {.status = 404, .body = "no such thing"});
  server.reply("GET", "/hello", {.body = "hello"});
  Session session;
  Options options;
  options.caFile = server.caFile();
  // Requests given the same Session may reuse its open connection.
  options.session = &session;

  auto reply = send("GET", server.base() + "/hello", {}, {}, options);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "hello");

  Options capped = options;
  capped.maxBody = 4096;
  reply = send("GET", server.base() + "/big", {}, {}, capped);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + server.base() + "/big\": response body exceeds 4096 bytes");

  std::string received;
  auto status = download(
      server.base() + "/missing",
      [&](std::string_view piece) {
        received.append(piece);
        return true;
      },
      options);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 404);
  EXPECT_EQ(received, "");

  // After two answers not read to their end, the third request opens the
  // third connection, and the fourth reuses it.
  for (int i = 0; i < 2; ++i) {
    reply = send("GET", server.base() + "/hello", {}, {}, options);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(reply->body, "hello");
  }
  // Trace: the first /hello opens connection one. /big reuses it but is left unread past the cap,
  // so that connection is dropped. /missing opens connection two and is dropped unread. The loop's
  // first /hello opens connection three and its second reuses it, so three are opened in all.
  EXPECT_EQ(session.connectionsOpened(), 3);
  EXPECT_EQ(server.connections(), 3);
}

// Bodies sent in chunks are put together (and capped) like others; an
// answer whose head alone passes 64 KiB is refused.
TEST(HttpsLimits, ChunkedBodiesAndOversizedHeads) {
  TestServer server;
  auto reply = send("GET", server.url("/chunked"), {}, {}, server.options());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  // Six 1000-byte chunks are joined into one 6000-byte body.
  EXPECT_EQ(reply->body, std::string(6000, 'c'));

  Options capped = server.options();
  // The 2500-byte cap is passed during the third chunk, giving the same message as an unchunked
  // body.
  capped.maxBody = 2500;
  reply = send("GET", server.url("/chunked"), {}, {}, capped);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + server.url("/chunked") + "\": response body exceeds 2500 bytes");

  reply = send("GET", server.url("/huge-head"), {}, {}, server.options());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "Get \"" + server.url("/huge-head") + "\": answer head too large");
}

}  // namespace
}  // namespace bw::https
