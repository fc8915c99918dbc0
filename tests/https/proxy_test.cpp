/*
 * Checks how proxyFor picks a proxy for a scheme and host from environment variables read through
 * a lookup function. It covers the defaults proxyFor fills in, the errors it reports and the hosts
 * that NO_PROXY exempts.
 */
#include <gtest/gtest.h>

#include <map>

#include "https/https.h"

namespace bw::https {
namespace {

struct ProxyCase {
  std::map<std::string, std::string> env;
  std::string scheme;
  std::string host;
  std::string want;  // "host:port user:password", "" for none, "error" for an error
};

TEST(ProxyFor, ReadsTheEnvironmentTheWayCurlDoes) {
  // Traces: lower-case https_proxy wins over HTTPS_PROXY, and a proxy without scheme or port gets
  // port 1080. User and password are percent-decoded and the brackets are dropped from an IPv6
  // host. An https proxy, the port 99999 and an empty host are errors.
  const std::vector<ProxyCase> cases = {
      {{}, "https", "fleet.example", ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "https", "fleet.example", "proxy:3128 :"},
      {{{"https_proxy", "proxy:8080"}, {"HTTPS_PROXY", "other:1"}}, "https", "fleet.example", "proxy:8080 :"},
      {{{"HTTPS_PROXY", "proxy"}}, "https", "fleet.example", "proxy:1080 :"},
      {{{"HTTPS_PROXY", "http://u%3Ax:p%40w@[::1]:3128/"}}, "https", "fleet.example", "::1:3128 u:x:p@w"},
      {{{"HTTPS_PROXY", "https://proxy:443"}}, "https", "fleet.example", "error"},
      {{{"HTTPS_PROXY", "http://proxy:99999"}}, "https", "fleet.example", "error"},
      {{{"HTTPS_PROXY", "http://:3128"}}, "https", "fleet.example", "error"},
      // HTTPS_PROXY is not for http addresses; only the lower-case http_proxy is.
      {{{"HTTPS_PROXY", "proxy:1"}}, "http", "fleet.example", ""},
      {{{"HTTP_PROXY", "proxy:1"}}, "http", "fleet.example", ""},
      {{{"http_proxy", "proxy:1"}}, "http", "fleet.example", "proxy:1 :"},
      // NO_PROXY: every host, a domain and its sub-domains, addresses, ranges.
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*"}}, "https", "fleet.example", ""},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "example"}}, "https", "fleet.example", ""},
      {{{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", ".EXAMPLE"}}, "https", "fleet.example", ""},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "other.example, fleet.example"}}, "https", "fleet.example", ""},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "leet.example"}}, "https", "fleet.example", "proxy:1 :"},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "10.1.2.3", ""},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "11.1.2.3", "proxy:1 :"},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "127.0.0.1"}}, "https", "127.0.0.1", ""},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "[::1]"}}, "https", "::1", ""},
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "fd00::/8"}}, "https", "fd12::1", ""},
      // A name entry never covers an address.
      {{{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "localhost"}}, "https", "127.0.0.1", "proxy:1 :"},
  };
  // NO_PROXY entries match on label boundaries. "example" and ".EXAMPLE" cover fleet.example but
  // "leet.example" does not, and an address host is matched by address and range entries, not by a
  // name.
  for (const auto& c : cases) {
    // An unset variable reads as the empty string, so proxyFor cannot tell it from one set to
    // empty.
    const auto env = [&c](const char* name) {
      const auto found = c.env.find(name);
      return found == c.env.end() ? std::string() : found->second;
    };
    // The outer result fails on a bad proxy setting. An empty inner value means a direct
    // connection, shown as "".
    const auto proxy = proxyFor(c.scheme, c.host, env);
    std::string got;
    if (!proxy) {
      got = "error";
    } else if (*proxy) {
      got = (*proxy)->host + ":" + std::to_string((*proxy)->port) + " " + (*proxy)->user + ":" + (*proxy)->password;
    }
    // c.env is a std::map, so the label shows the value of the alphabetically first variable.
    EXPECT_EQ(got, c.want) << c.scheme << "://" << c.host << " with " << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

}  // namespace
}  // namespace bw::https
