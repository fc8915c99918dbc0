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
#include "support/temp_dir.h"

namespace bw::https {
namespace {

using namespace std::chrono_literals;

// A local HTTPS server with a certificate for localhost from a test CA.
class TestServer {
 public:
  TestServer() : certs_(cert::Ensure(dir_.path()).value()) {
    server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
      BIO* certBio = BIO_new_mem_buf(certs_.tls.certPem.data(), -1);
      BIO* keyBio = BIO_new_mem_buf(certs_.tls.keyPem.data(), -1);
      X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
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
    server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server_->Get("/downgrade", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:1/hello");
    });
    server_->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("loop", 307); });
    server_->Get("/dir/relative", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("next", 308);
    });
    server_->Get("/dir/next", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_->Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello", 303);
    });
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
      res.set_content(std::string(5000, 'b'), "application/octet-stream");
    });
    server_->Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen", req.get_header_value("X-Test"));
      res.set_content(req.body, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  Options options() const {
    Options o;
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
  auto reply = send("GET", server.url("/hello"), {}, {}, server.options());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");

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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

  Context ctx;
  Options cancellable = server.options();
  cancellable.cancel = &ctx;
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
  const auto sink = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto status = download(server.url("/big"), sink, server.options());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, std::string(5000, 'b'));
  received.clear();
  status = download(server.url("/missing"), sink, server.options());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 404);
  EXPECT_EQ(received, "");

  // A download cut at its cap still ends with the answer's status.
  Options capped = server.options();
  capped.maxBody = 1000;
  capped.cut = true;
  status = download(server.url("/big"), sink, capped);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, std::string(1000, 'b'));

  // A sink that refuses the body ends the request with an error.
  status = download(server.url("/big"), [](std::string_view) { return false; }, server.options());
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find("body not accepted"), std::string::npos);
}

}  // namespace
}  // namespace bw::https
