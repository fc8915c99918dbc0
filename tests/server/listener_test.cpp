// The listener on its own: how requests are read from the wire, and how
// connections are served, limited and closed, over real TLS on loopback.

#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cert/cert.h"
#include "support/temp_dir.h"

namespace bw::server {
namespace {

using namespace std::chrono_literals;

// ---- Reading requests from bytes ----

TEST(ListenerParse, RequestsAsTheRouterSeesThem) {
  // One request covers several things. The path escape %61 decodes to 'a'. In the query, '+'
  // becomes a space and %2B becomes '+'. The pair limit=5 appears twice, and the X-Two header
  // appears twice.
  const auto parsed = parseRequest(
      "GET /v1/%61utonomy?limit=5&range=12h&a+b=c%2Bd&limit=5 HTTP/1.1\r\nHost: x\r\nOrigin: o\r\nX-Two: 1\r\n"
      "X-Two: 2\r\n\r\n");
  ASSERT_TRUE(parsed.request.has_value());
  const Request& request = *parsed.request;
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/autonomy");
  EXPECT_EQ(request.param("range"), "12h");
  EXPECT_EQ(request.query.count("limit"), 1U);  // the same pair twice counts once
  EXPECT_EQ(request.param("a b"), "c+d");
  // The lowercase name still finds the "Origin" header, so header lookup ignores case.
  EXPECT_EQ(request.header("origin"), "o");
  // Both X-Two lines are kept, so a repeated header is stored once per occurrence rather than
  // overwritten.
  EXPECT_EQ(request.headers.count("X-Two"), 2U);
  // An HTTP/1.1 request with no Connection header stays open for the next one.
  EXPECT_TRUE(parsed.keepAlive);
}

TEST(ListenerParse, BodiesMethodsAndVersions) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string method;
    std::string body;
    bool keepAlive;
  };
  // In the chunked case, the chunk "{}" (size 2) and the chunk " " (size 1) are joined into "{} ",
  // and the zero-size chunk ends the body. HTTP/1.0 closes unless it asks for keep-alive, and
  // "Connection: close" ends an HTTP/1.1 connection. An unknown method is passed through as
  // written.
  const Case cases[] = {
      {"content length", "POST /v1/profile HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "POST", "{}", true},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1\r\n \r\n0\r\n\r\n", "POST", "{} ",
       true},
      {"unknown method", "PROPFIND /v1/autonomy HTTP/1.1\r\nOrigin: o\r\n\r\n", "PROPFIND", "", true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "GET", "", false},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "", true},
      {"close", "DELETE /x HTTP/1.1\r\nConnection: close\r\n\r\n", "DELETE", "", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parseRequest(c.bytes);
    ASSERT_TRUE(parsed.request.has_value()) << c.name;
    EXPECT_EQ(parsed.request->method, c.method) << c.name;
    EXPECT_EQ(parsed.request->body, c.body) << c.name;
    EXPECT_EQ(parsed.keepAlive, c.keepAlive) << c.name;
  }
}

TEST(ListenerParse, RefusalsKeepTheAnswersTheyHadBefore) {
  ListenerLimits limits;
  // Every body case below is measured against this 16-byte cap.
  limits.maxBodyBytes = 16;
  struct Case {
    std::string_view name;
    std::string bytes;
    int refusal;
    std::string origin;  // what the refusal's headers can still use
  };
  // The 9000-byte target gives 414, while a single 9000-byte header line gives 400. A declared
  // Content-Length of 17 is refused before any body arrives. The chunk size "11" is hexadecimal
  // for 17, which is one byte over the cap of 16.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, ""},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400, ""},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nOrigin: o\r\n\r\n", 414, "o"},
      {"long header line", "GET / HTTP/1.1\r\nOrigin: o\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 400, "o"},
      {"head over the limit", "GET / HTTP/1.1\r\n" + std::string(70'000, 'X') + ": y\r\n\r\n", 400, ""},
      {"declared body over the limit", "POST /x HTTP/1.1\r\nOrigin: o\r\nContent-Length: 17\r\n\r\n", 413, "o"},
      {"chunked body over the limit",
       "POST /x HTTP/1.1\r\nOrigin: o\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'b') + "\r\n",
       413, "o"},
      {"bad length", "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parseRequest(c.bytes, limits);
    EXPECT_FALSE(parsed.request.has_value()) << c.name;
    EXPECT_EQ(parsed.refusal, c.refusal) << c.name;
    // partial holds the headers read before the refusal, so the refusal answer can use Origin even
    // though no request was produced.
    EXPECT_EQ(parsed.partial.header("Origin"), c.origin) << c.name;
  }
  // Two headers of 5,000 bytes each are fine: only single lines are capped.
  const auto wide = parseRequest("GET / HTTP/1.1\r\nA: " + std::string(5000, 'a') + "\r\nB: " +
                                 std::string(5000, 'b') + "\r\n\r\n");
  EXPECT_TRUE(wide.request.has_value());
  // A request that has not ended yet is no refusal.
  const auto partial = parseRequest("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_FALSE(partial.request.has_value());
  // A refusal of 0 with no request means more bytes are needed: 2 of the 5 declared body bytes
  // have arrived.
  EXPECT_EQ(partial.refusal, 0);
}

TEST(ListenerParse, DecodesEscapesOnce) {
  // The second argument decides whether '+' turns into a space: it stays as '+' in a path and
  // becomes a space in a query.
  EXPECT_EQ(decodeUrl("/a%20b+c", false), "/a b+c");
  EXPECT_EQ(decodeUrl("a%20b+c", true), "a b c");
  // A %u escape yields the UTF-8 bytes of that code point, while a malformed %zz and a trailing
  // lone % pass through unchanged.
  EXPECT_EQ(decodeUrl("%u00e9%zz%", false), "\xc3\xa9%zz%");
  // %25 becomes '%', and the "41" after it is not decoded again.
  EXPECT_EQ(decodeUrl("%2541", false), "%41");
  // Empty pieces are skipped, blanks around pieces trimmed; a key-less pair
  // takes its value as the key.
  const auto query = parseQuery("a=1&&b&=2& c = 3 &d=x=y");
  // The pieces "a=1", "b", "=2", " c = 3 " and "d=x=y" give five keys; the empty piece between
  // "&&" gives none.
  EXPECT_EQ(query.size(), 5U);
  EXPECT_EQ(query.find("a")->second, "1");
  EXPECT_EQ(query.find("b")->second, "");
  EXPECT_EQ(query.find("2")->second, "");
  EXPECT_EQ(query.find("c")->second, "3");
  // The value is what follows the last '=', so d=x=y gives y.
  EXPECT_EQ(query.find("d")->second, "y");
}

// ---- Serving over TLS ----

// A blocking TLS client on one connection.
class Client {
 public:
  // connected_ is false if either the TCP connect or the TLS handshake fails. Passing
  // handshake=false gives a client that connects but never starts TLS.
  explicit Client(int port, bool handshake = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (handshake && connected_) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  // ssl_ and ctx_ stay null when no handshake was made, so each is freed only if it was created.
  ~Client() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
    }
    ::close(fd_);
  }
  // The client owns its socket and TLS objects, so a copy would free them twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Reports success only if the whole buffer went out in one SSL_write.
  bool send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads until `count` answers have arrived (each a head with a
  // Content-Length and its body) or the connection ends.
  std::string read(int count = 1) {
    std::string got;
    char buffer[16384];
    // Stops early with whatever bytes have arrived when SSL_read returns 0 or less: the connection
    // closed, an error occurred, or the 5 s timeout passed.
    while (answers(got) < count) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // True once the server has closed the connection.
  bool closedWithin(std::chrono::milliseconds limit) {
    // Polls 50 ms at a time until the deadline. When the socket is readable, a read of 0 or an
    // error means the server closed the connection. A data byte is thrown away and polling goes
    // on. Raw recv is used when there is no TLS session.
    const auto end = std::chrono::steady_clock::now() + limit;
    char byte = 0;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, &byte, 1) : ::recv(fd_, &byte, 1, 0);
        if (n <= 0) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  // Walks through the buffer one answer at a time. Each answer's head ends at a blank line, and
  // its Content-Length counts only if it lies inside that head; 16 is the length of
  // "Content-Length: ". A head without a length counts as complete once the head itself has
  // arrived. This is why an interim "100 Continue" counts as one answer.
  static int answers(const std::string& got) {
    int count = 0;
    std::size_t at = 0;
    while (true) {
      const auto end = got.find("\r\n\r\n", at);
      if (end == std::string::npos) {
        return count;
      }
      std::size_t length = 0;
      const auto field = got.find("Content-Length: ", at);
      if (field != std::string::npos && field < end) {
        length = std::stoul(got.substr(field + 16));
      }
      // For example, a 40-byte head whose blank line starts at offset 36, followed by a 3-byte
      // body, needs 36 + 4 + 3 = 43 bytes before it is counted.
      if (got.size() < end + 4 + length) {
        return count;
      }
      at = end + 4 + length;
      ++count;
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// A listener serving on its own thread with the given handlers and limits.
class Served {
 public:
  explicit Served(ListenerHandlers handlers, ListenerLimits limits = {}) {
    // A certificate is created or loaded in the served folder, and the listener is bound to an
    // ephemeral loopback port with it.
    auto ensured = cert::Ensure(dir_.path());
    EXPECT_TRUE(ensured.has_value());
    auto bound = Listener::Bind("127.0.0.1", 0, ensured->tls, std::move(handlers), limits);
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message());
    listener_ = *bound;
    // serve runs on this thread until shutdown is called.
    thread_ = std::thread([this] { listener_->serve(); });
  }
  // Gives any remaining answers 1 s to finish. stop does nothing once the thread has been joined,
  // so a test that stopped the listener earlier is not stopped twice.
  ~Served() {
    stop(std::chrono::steady_clock::now() + 1s);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Because the listener was bound to port 0, this is the port the system actually chose.
  [[nodiscard]] int port() const { return listener_->port(); }
  Listener& listener() { return *listener_; }
  void stop(std::chrono::steady_clock::time_point deadline) {
    if (thread_.joinable()) {
      listener_->shutdown(deadline);
      thread_.join();
    }
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<Listener> listener_;
  std::thread thread_;
};

Response text(std::string body) {
  Response response;
  response.set("Content-Type", "text/plain");
  response.body = std::move(body);
  return response;
}

// The answer handler echoes "METHOD path body", so POST /b with the body xyz gives "POST /b xyz".
// A refusal gives "refused <Origin>" with the refusal's status. Every request goes to the given
// lane.
ListenerHandlers echoing(Lane lane = Lane::pool) {
  return ListenerHandlers{
      .answer = [](const Request& r) { return text(r.method + " " + r.path + " " + r.body); },
      .refuse =
          [](const Request& r, int status) {
            Response response = text("refused " + r.header("Origin"));
            response.status = status;
            return response;
          },
      .lane = [lane](const Request&) { return lane; },
  };
}

TEST(ListenerServe, KeepAlivePipeliningAndContinue) {
  // Requests must behave the same whether they are answered on the loop lane or on the pool lane.
  for (const Lane lane : {Lane::loop, Lane::pool}) {
    Served served(echoing(lane));
    Client client(served.port());
    ASSERT_TRUE(client.connected());
    // Two requests in one write are answered in order on one connection.
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"));
    const std::string both = client.read(2);
    const auto first = both.find("GET /a ");
    const auto second = both.find("POST /b xyz");
    ASSERT_NE(first, std::string::npos) << both;
    ASSERT_NE(second, std::string::npos) << both;
    EXPECT_LT(first, second);
    // A client that waits for the go-ahead before its body gets it.
    ASSERT_TRUE(client.send("POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    // The interim head carries no Content-Length, so answers() counts it complete on its own and
    // read(1) returns before the real answer arrives.
    const std::string interim = client.read(1);
    EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << interim;
    ASSERT_TRUE(client.send("ok"));
    const std::string last = client.read(1);
    EXPECT_NE(last.find("POST /c ok"), std::string::npos) << last;
    // HEAD carries the length of the body it leaves out.
    ASSERT_TRUE(client.send("HEAD /d HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string head = client.read(1);
    // The echoed body "HEAD /d " is 8 bytes (4 + 1 + 2 + 1). The length is sent even though the
    // body itself is left out.
    EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // The client asked for close, so the server must drop the connection after answering.
    EXPECT_TRUE(client.closedWithin(2s));
  }
}

TEST(ListenerServe, RefusedRequestsAreAnsweredAndClosed) {
  ListenerLimits limits;
  // With an 8-byte cap, the 9-byte body in the first case is refused with 413.
  limits.maxBodyBytes = 8;
  Served served(echoing(), limits);
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"POST /x HTTP/1.1\r\nOrigin: o\r\nContent-Length: 9\r\n\r\n123456789", "HTTP/1.1 413 "},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nOrigin: o\r\n\r\n", "HTTP/1.1 414 "},
      {"NOT A REQUEST\r\nOrigin: o\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    Client client(served.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.read(1);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    // Every refusal also closes its connection.
    EXPECT_TRUE(client.closedWithin(2s));
  }
  Client client(served.port());
  // Only the length is sent here, with no body. The refusal comes back without waiting for the 9
  // bytes, and the refuse handler sees Origin "o".
  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nOrigin: o\r\nContent-Length: 9\r\n\r\n"));
  EXPECT_NE(client.read(1).find("refused o"), std::string::npos);
}

TEST(ListenerServe, EveryStepHasATimeLimit) {
  ListenerLimits limits;
  // With every phase limited to 300 ms, a 3 s wait leaves plenty of margin for each stalled client
  // to be closed.
  limits.handshake = 300ms;
  limits.head = 300ms;
  limits.idle = 300ms;
  limits.body = 300ms;
  Served served(echoing(), limits);
  // No handshake at all.
  Client silent(served.port(), false);
  // A head that never ends.
  Client slowHead(served.port());
  ASSERT_TRUE(slowHead.send("GET / HTTP/1.1\r\n"));
  // A body that never ends.
  Client slowBody(served.port());
  ASSERT_TRUE(slowBody.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12"));
  // A kept-alive connection left idle after its answer.
  Client idle(served.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n\r\n"));
  // The idle client's answer must arrive first, so that its timeout is the idle limit rather than
  // the head limit.
  EXPECT_FALSE(idle.read(1).empty());
  for (Client* client : {&silent, &slowHead, &slowBody, &idle}) {
    EXPECT_TRUE(client->closedWithin(3s));
  }
  // The connection count falls after the sockets close, so the test waits up to 1 s (100 × 10 ms)
  // for it to reach zero.
  for (int i = 0; i < 100 && served.listener().connections() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(served.listener().connections(), 0U);
}

TEST(ListenerServe, PastTheCapTheOldestIdleConnectionMakesRoom) {
  ListenerLimits limits;
  // Each of the three clients below is answered, which leaves all three idle when the fourth one
  // arrives.
  limits.maxConnections = 3;
  Served served(echoing(), limits);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(served.port()));
    ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(clients.back()->read(1).empty());
  }
  Client fresh(served.port());
  ASSERT_TRUE(fresh.connected());
  ASSERT_TRUE(fresh.send("GET /new HTTP/1.1\r\n\r\n"));
  // The fourth connection is served rather than turned away.
  EXPECT_NE(fresh.read(1).find("GET /new"), std::string::npos);
  // clients[0] is the oldest idle connection, so it is the one closed to make room.
  EXPECT_TRUE(clients[0]->closedWithin(2s));
  // The others stay.
  ASSERT_TRUE(clients[2]->send("GET /still HTTP/1.1\r\n\r\n"));
  EXPECT_NE(clients[2]->read(1).find("GET /still"), std::string::npos);
}

TEST(ListenerServe, ASlowRequestHoldsUpNoOther) {
  std::promise<void> release;
  // The future is shared so that every copy of the handler can wait on the same release. The 5 s
  // bound keeps a slow handler from blocking forever if release is never set.
  std::shared_future<void> released = release.get_future().share();
  ListenerHandlers handlers = echoing();
  handlers.answer = [released](const Request& r) {
    if (r.path == "/slow") {
      released.wait_for(5s);
    }
    return text(r.path);
  };
  // Only /slow goes to the slow lane, so the quick request must not queue behind the three held
  // requests.
  handlers.lane = [](const Request& r) { return r.path == "/slow" ? Lane::slow : Lane::pool; };
  Served served(handlers);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(served.port()));
    ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\n\r\n"));
  }
  const auto start = std::chrono::steady_clock::now();
  Client quick(served.port());
  ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\n\r\n"));
  EXPECT_NE(quick.read(1).find("/quick"), std::string::npos);
  // The quick answer must arrive within 2 s while all three slow requests are still held.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Releasing lets each held request finish, and each slow client still gets its own answer.
  release.set_value();
  for (auto& client : slow) {
    EXPECT_NE(client->read(1).find("/slow"), std::string::npos);
  }
}

TEST(ListenerServe, ShutdownLetsAnswersInProgressFinish) {
  std::atomic<bool> entered{false};
  ListenerHandlers handlers = echoing();
  // The handler flags that it has started and then takes 300 ms, so shutdown begins while an
  // answer is in progress.
  handlers.answer = [&entered](const Request& r) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    return text(r.path);
  };
  Served served(handlers);
  Client busy(served.port());
  Client waiting(served.port());
  ASSERT_TRUE(busy.send("GET /busy HTTP/1.1\r\n\r\n"));
  // Waits up to 1 s (200 × 5 ms) for the handler to start before shutting down.
  for (int i = 0; i < 200 && !entered; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const auto start = std::chrono::steady_clock::now();
  served.stop(start + 3s);
  // The in-flight answer needs only about 300 ms, so stop returns well before the 3 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const std::string answer = busy.read(1);
  EXPECT_NE(answer.find("/busy"), std::string::npos) << answer;
  // An answer finished during shutdown is marked for close.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // The connection that never sent a request is closed rather than served.
  EXPECT_TRUE(waiting.closedWithin(1s));
  // No new connection is taken.
  Client late(served.port());
  EXPECT_FALSE(late.connected());
}

TEST(ListenerServe, BindErrorsNameTheAddress) {
  testing::TempDir dir;
  auto ensured = cert::Ensure(dir.path());
  ASSERT_TRUE(ensured.has_value());
  auto first = Listener::Bind("127.0.0.1", 0, ensured->tls, echoing());
  ASSERT_TRUE(first.has_value());
  const int port = (*first)->port();
  // Binding the port that the first listener already holds must fail, and the error names the
  // address and port.
  auto second = Listener::Bind("127.0.0.1", port, ensured->tls, echoing());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  // Text that is not a usable certificate and key is rejected at bind time, before any connection
  // is made.
  auto badCert = Listener::Bind("127.0.0.1", 0, cert::ServerCert{"x", "y"}, echoing());
  ASSERT_FALSE(badCert.has_value());
  EXPECT_EQ(badCert.error().message(), "tls: cannot use the server certificate");
}

}  // namespace
}  // namespace bw::server
