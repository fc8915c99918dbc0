#include "subscriber/client.h"

#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <thread>

#include "support/agent.h"
#include "support/fleet_server.h"
#include "support/reserved_port.h"
#include "support/temp_dir.h"

namespace bw::subscriber {
namespace {

using namespace std::chrono_literals;
using testing::FleetReply;
using testing::FleetServer;
using testing::ScopedEnv;

// A fleet server whose CA the process trusts the standard OpenSSL way, and
// no proxy from the surrounding environment.
// A stand-in fleet trusted through SSL_CERT_FILE, reached without a proxy;
// with `kKeepAlive` it keeps its connections open, as a real one does.
template <bool kKeepAlive>
class FleetFixture : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  FleetServer fleet_{dir_.path(), {.keepAlive = kKeepAlive}};
  ScopedEnv trust_{"SSL_CERT_FILE", fleet_.caFile()};
  ScopedEnv noProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv noProxyLower_{"https_proxy", std::nullopt};
  ScopedEnv noBypass_{"NO_PROXY", std::nullopt};
  ScopedEnv noBypassLower_{"no_proxy", std::nullopt};
  Context ctx_;
  FleetClient quick_{2s};

  std::string url(const std::string& path) const { return fleet_.base() + path; }
};

class ClientTest : public FleetFixture<false> {};

TEST_F(ClientTest, PostsSortedJsonAndDecodesTheAnswer) {
  fleet_.reply("POST", "/x", {.body = R"({"agentGuid":"g-1","extra":[1,2]} trailing)"});
  std::string guid;
  const Body body{{"zeta", "<&>"}, {"alpha", 1}, {"record", json::Record{{"b", 1}, {"a", 2}}}};
  auto posted = quick_.postJSON(ctx_, url("/x"), body, [&](const json::Map& value) -> Result<void> {
    json::Decoder in(value, "reply");
    in.field("agentGuid", guid);
    return in.ok() ? Result<void>() : std::unexpected(*in.error());
  });
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(guid, "g-1");
  const auto requests = fleet_.requests("/x");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "");
  // Top-level keys sorted, a nested record in its own field order, the three
  // characters escaped.
  EXPECT_EQ(requests[0].body, R"({"alpha":1,"record":{"b":1,"a":2},"zeta":"\u003c\u0026\u003e"})");
}

struct StatusCase {
  const char* name;
  FleetReply reply;
  bool decode;
  bool ok;
  std::string error;  // expected message; empty: not checked
};

TEST_F(ClientTest, AnswersByStatusAndBody) {
  const std::string html = "<html>" + std::string(5000, 'h') + "</html>";
  const std::vector<StatusCase> cases = {
      {"2xx discarded, any body", {.status = 202, .body = "not json at all"}, false, true, ""},
      {"2xx empty body discarded", {.status = 204, .body = ""}, false, true, ""},
      {"2xx decoded, not JSON", {.body = "<html>"}, true, false, ""},
      {"2xx decoded, empty body", {.body = ""}, true, false, ""},
      {"500", {.status = 500, .body = "boom"}, false, false, "HTTP 500: boom"},
      {"500 decoded", {.status = 500, .body = "{}"}, true, false, "HTTP 500: {}"},
      {"404 long HTML", {.status = 404, .body = html, .contentType = "text/html"}, false, false,
       "HTTP 404: " + html.substr(0, 2048)},
      {"302 without Location", {.status = 302, .body = "moved"}, false, false, "HTTP 302: moved"},
  };
  for (const auto& c : cases) {
    fleet_.reply("POST", "/s", c.reply);
    ReplyDecoder decode;
    if (c.decode) {
      decode = [](const json::Map&) -> Result<void> { return {}; };
    }
    const auto posted = quick_.postJSON(ctx_, url("/s"), {{"a", 1}}, decode);
    EXPECT_EQ(posted.has_value(), c.ok) << c.name;
    if (!posted && !c.error.empty()) {
      EXPECT_EQ(posted.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(ClientTest, WrongTypesInTheAnswerFailTheCall) {
  fleet_.reply("POST", "/t", {.body = R"({"agentGuid":42})"});
  std::string guid;
  auto posted = quick_.postJSON(ctx_, url("/t"), {}, [&](const json::Map& value) -> Result<void> {
    json::Decoder in(value, "reply");
    in.field("agentGuid", guid);
    return in.ok() ? Result<void>() : std::unexpected(*in.error());
  });
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message().find("want string"), std::string::npos) << posted.error().message();
}

TEST_F(ClientTest, OversizedAnswerIsRefusedWithoutBeingKept) {
  constexpr std::uint64_t kFiller = 64ull << 20;
  fleet_.reply("POST", "/big", {.body = "{\"a\":\"", .filler = kFiller});
  const auto decoded =
      quick_.postJSON(ctx_, url("/big"), {}, [](const json::Map&) -> Result<void> { return {}; });
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "Post \"" + url("/big") + "\": answer larger than 4194304 bytes");

  // Discarding the same answer: the 2xx counts, reading stops at the limit.
  const auto discarded = quick_.postJSON(ctx_, url("/big"), {});
  EXPECT_TRUE(discarded) << discarded.error().message();
  EXPECT_LT(fleet_.bytesSent("/big"), 2 * (16ull << 20)) << "the client read far past its limit";

  fleet_.reply("GET", "/big", {.body = "{", .filler = kFiller});
  const auto got = quick_.get(ctx_, url("/big"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("answer larger than 4194304 bytes"), std::string::npos);
}

TEST_F(ClientTest, GetReturnsTheBodyBelow300AndOnlyTheStatusAbove) {
  fleet_.reply("GET", "/g", {.body = R"({"x":1})"});
  auto ok = quick_.get(ctx_, url("/g?agentGuid=a%26b"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"x":1})");
  EXPECT_EQ(fleet_.requests("/g")[0].query, "agentGuid=a%26b");

  fleet_.reply("GET", "/g", {.status = 503, .body = std::string(1000, 'e')});
  auto refused = quick_.get(ctx_, url("/g"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "");
}

TEST_F(ClientTest, TransportFaultsAreErrors) {
  const std::vector<std::pair<const char*, FleetReply>> cases = {
      {"dropped", {.drop = true}},
      {"cut off", {.body = R"({"agentGuid":"0123456789"})", .cutAfter = 5}},
  };
  for (const auto& [name, reply] : cases) {
    fleet_.reply("POST", "/f", reply);
    const auto posted = quick_.postJSON(ctx_, url("/f"), {}, [](const json::Map&) -> Result<void> { return {}; });
    EXPECT_FALSE(posted) << name;
  }
  // A discarded 2xx answer cut off mid-way still counts: the fleet took it.
  fleet_.reply("POST", "/f", {.body = R"({"agentGuid":"0123456789"})", .cutAfter = 5});
  EXPECT_TRUE(quick_.postJSON(ctx_, url("/f"), {}));

  // Nobody listening.
  const testing::ReservedPort closed;
  const auto refused = quick_.postJSON(ctx_, closed.url() + "/x", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Post \"https://127.0.0.1:")) << refused.error().message();
}

TEST_F(ClientTest, TheTimeLimitCoversAnAnswerThatNeverComes) {
  fleet_.reply("POST", "/hang", {.hang = true});
  const FleetClient client(500ms);
  const auto start = std::chrono::steady_clock::now();
  const auto posted = client.postJSON(ctx_, url("/hang"), {});
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message().find("time limit"), std::string::npos) << posted.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ClientTest, TheSharedClientsHaveTheirLimits) {
  EXPECT_EQ(fleetClient().timeout(), 8000ms);
  EXPECT_EQ(stopEventClient().timeout(), 1500ms);
  fleet_.reply("POST", "/hang", {.hang = true});
  const auto start = std::chrono::steady_clock::now();
  const auto posted = postJSON(ctx_, url("/hang"), {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(posted);
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 12s);
}

TEST_F(ClientTest, CancellingTheContextEndsACallInFlight) {
  fleet_.reply("POST", "/hang", {.hang = true});
  std::thread canceller([this] {
    fleet_.waitFor("/hang", 1);
    ctx_.cancel();
  });
  const auto posted = fleetClient().postJSON(ctx_, url("/hang"), {});
  canceller.join();
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message().find("context canceled"), std::string::npos) << posted.error().message();
}

TEST_F(ClientTest, OneClientServesManyThreads) {
  fleet_.reply("POST", "/c", {.body = R"({"n":1})", .delay = 50ms});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const auto posted = quick_.postJSON(ctx_, url("/c"), {{"i", i}}, [](const json::Map& value) -> Result<void> {
        return value.value("n", 0) == 1 ? Result<void>() : fail("wrong answer");
      });
      good += posted ? 1 : 0;
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(fleet_.count("/c"), 8);
}

TEST(ClientTrust, AnUnknownCaOrAnotherHostNameIsRefused) {
  testing::TempDir dir;
  FleetServer stranger(dir.path());
  FleetServer otherName(dir.path(), {.altNames = "DNS:fleet.invalid"});
  ScopedEnv noProxy("HTTPS_PROXY", std::nullopt);
  ScopedEnv noProxyLower("https_proxy", std::nullopt);
  Context ctx;
  const FleetClient client(2s);
  {
    // The system trust store does not know the test CA.
    ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
    const auto posted = client.postJSON(ctx, stranger.base() + "/x", {});
    ASSERT_FALSE(posted);
    EXPECT_NE(posted.error().message().find("TLS: server certificate not trusted"), std::string::npos)
        << posted.error().message();
    EXPECT_EQ(stranger.count("/x"), 0);
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", otherName.caFile());
    const auto posted = client.postJSON(ctx, otherName.base() + "/x", {});
    ASSERT_FALSE(posted);
    EXPECT_NE(posted.error().message().find("TLS: server certificate not trusted"), std::string::npos)
        << posted.error().message();
    EXPECT_EQ(otherName.count("/x"), 0);
  }
}

TEST_F(ClientTest, GoesThroughTheProxyTheEnvironmentNames) {
  testing::ConnectProxy proxy;
  fleet_.reply("POST", "/p", {.body = "{}"});
  {
    ScopedEnv viaProxy("HTTPS_PROXY", "http://agent:s%40cret@127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(quick_.postJSON(ctx_, url("/p"), {}));
    ASSERT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(proxy.targets()[0], "127.0.0.1:" + std::to_string(fleet_.port()));
    EXPECT_EQ(proxy.authorizations()[0], "Basic YWdlbnQ6c0BjcmV0");  // agent:s@cret
    EXPECT_EQ(fleet_.count("/p"), 1);

    ScopedEnv bypass("NO_PROXY", "example.com, 127.0.0.0/8");
    ASSERT_TRUE(quick_.postJSON(ctx_, url("/p"), {}));
    EXPECT_EQ(proxy.targets().size(), 1u) << "NO_PROXY was not honoured";
    EXPECT_EQ(fleet_.count("/p"), 2);
  }
  {
    ScopedEnv viaSocks("HTTPS_PROXY", "socks5://127.0.0.1:1");
    const auto posted = quick_.postJSON(ctx_, url("/p"), {});
    ASSERT_FALSE(posted);
    EXPECT_NE(posted.error().message().find("unsupported scheme"), std::string::npos);
  }
}

// A fleet that keeps its connections open, as a real one does.
class KeptAliveTest : public FleetFixture<true> {};

TEST_F(KeptAliveTest, ThePostsOfAPassShareOneConnection) {
  {
    https::Session pass;
    for (const char* path : {"/checkin", "/inventory", "/capture/", "/capture/"}) {
      ASSERT_TRUE(quick_.postJSON(ctx_, url(path), {{"a", 1}}, {}, {.session = &pass})) << path;
    }
    auto got = quick_.get(ctx_, url("/pending"), &pass);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pass.connectionsOpened(), 1);
  }
  EXPECT_EQ(fleet_.connections(), 1);
  EXPECT_EQ(fleet_.requests().size(), 5u);
  // The session's end closes its connection.
  EXPECT_TRUE(fleet_.waitClosed(5s));

  // Without a session every call has a connection of its own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(quick_.postJSON(ctx_, url("/checkin"), {}));
  }
  EXPECT_EQ(fleet_.connections(), 4);
}

TEST_F(KeptAliveTest, AConnectionTheFleetClosedIsNotReused) {
  fleet_.script("POST", "/x", {{.closeAfter = true}, {}});
  https::Session pass;
  ASSERT_TRUE(quick_.postJSON(ctx_, url("/x"), {}, {}, {.session = &pass}));
  ASSERT_TRUE(fleet_.waitClosed(5s));
  // Not repeatable, yet it goes out once, on a new connection: the closed
  // one is noticed before anything is sent on it.
  const auto posted = quick_.postJSON(ctx_, url("/x"), {}, {}, {.session = &pass});
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(fleet_.count("/x"), 2);
  EXPECT_EQ(fleet_.connections(), 2);
  EXPECT_EQ(pass.connectionsOpened(), 2);
}

struct ResendCase {
  const char* name;
  const char* method;
  bool repeatable;
  std::vector<FleetReply> replies;  // for the two calls on one session, then a resend
  bool ok;                          // the second call's outcome
  int requests;                     // requests the fleet saw
  int connections;
};

// A kept-alive connection that fails after the request went out on it:
// only a request that may go out twice is sent again, once, on a new
// connection; a failure on a new connection is never repeated.
TEST(KeptAlive, OnlyRepeatableRequestsAreSentAgain) {
  const std::vector<ResendCase> cases = {
      {"post", "POST", false, {{}, {.drop = true}, {}}, false, 2, 1},
      {"repeatable post", "POST", true, {{}, {.drop = true}, {}}, true, 3, 2},
      {"get", "GET", false, {{}, {.drop = true}, {}}, true, 3, 2},
      {"repeatable post, new connection fails too", "POST", true, {{}, {.drop = true}}, false, 3, 2},
      {"repeatable post on a new connection", "POST", true, {{.drop = true}, {}}, false, 1, 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    FleetServer fleet(dir.path(), {.keepAlive = true});
    ScopedEnv trust("SSL_CERT_FILE", fleet.caFile());
    ScopedEnv noProxy("HTTPS_PROXY", std::nullopt);
    ScopedEnv noProxyLower("https_proxy", std::nullopt);
    fleet.script(c.method, "/r", c.replies);
    const FleetClient client(2s);
    const Context ctx;
    https::Session pass;
    const auto call = [&]() -> Result<void> {
      if (std::string_view(c.method) == "GET") {
        auto got = client.get(ctx, fleet.base() + "/r", &pass);
        return got ? Result<void>() : std::unexpected(got.error());
      }
      return client.postJSON(ctx, fleet.base() + "/r", {{"n", 1}}, {},
                             {.session = &pass, .repeatable = c.repeatable});
    };
    const auto first = call();
    if (c.replies.front().drop) {
      // The first call already fails on its new connection.
      EXPECT_FALSE(first) << c.name;
    } else {
      ASSERT_TRUE(first) << c.name << ": " << first.error().message();
      const auto second = call();
      EXPECT_EQ(second.has_value(), c.ok) << c.name << ": " << (second ? "" : second.error().message());
    }
    EXPECT_EQ(fleet.count("/r"), c.requests) << c.name;
    EXPECT_EQ(fleet.connections(), c.connections) << c.name;
  }
}

TEST_F(KeptAliveTest, ATunnelThroughTheProxyIsKeptToo) {
  testing::ConnectProxy proxy;
  ScopedEnv viaProxy("HTTPS_PROXY", proxy.url());
  https::Session pass;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(quick_.postJSON(ctx_, url("/p"), {{"i", i}}, {}, {.session = &pass}));
  }
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(fleet_.count("/p"), 3);
  EXPECT_EQ(fleet_.connections(), 1);
}

TEST_F(KeptAliveTest, AnAnswerNotReadToItsEndClosesTheConnection) {
  fleet_.reply("POST", "/err", {.status = 500, .body = std::string(5000, 'e')});
  https::Session pass;
  const auto refused = quick_.postJSON(ctx_, url("/err"), {}, {}, {.session = &pass});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP 500: " + std::string(2048, 'e'));
  ASSERT_TRUE(quick_.postJSON(ctx_, url("/ok"), {}, {}, {.session = &pass}));
  EXPECT_EQ(pass.connectionsOpened(), 2);
  EXPECT_EQ(fleet_.connections(), 2);
}

TEST_F(KeptAliveTest, ASessionServesThreadsInTurn) {
  fleet_.reply("POST", "/c", {.body = R"({"n":1})", .delay = 20ms});
  https::Session pass;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const auto posted = quick_.postJSON(
          ctx_, url("/c"), {{"i", i}}, [](const json::Map& value) -> Result<void> {
            return value.value("n", 0) == 1 ? Result<void>() : fail("wrong answer");
          },
          {.session = &pass});
      good += posted ? 1 : 0;
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(fleet_.connections(), 1);
}

}  // namespace
}  // namespace bw::subscriber
