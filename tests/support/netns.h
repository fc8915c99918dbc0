#pragma once
// Network namespaces for tests that change the firewall: a pair "agent" and
// "peer" joined by a veth, with TEST-NET addresses, made and removed by the
// test (as root), and a small echo service in the peer. Nothing here touches
// the host's own network.
//
//   NetnsPair net;                       // skip when !net.ready(), with net.why()
//   net.inAgent([] { return reachable(kFleetAddress, 8443); });

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bw::testing {

// The peer's two addresses: the fleet's and another host's. The agent side
// has 192.0.2.2 and 198.51.100.2.
inline constexpr const char* kFleetAddress = "192.0.2.1";
inline constexpr const char* kOtherAddress = "198.51.100.1";

// Runs `fn` on a thread that entered the network namespace `name`; sockets it
// makes stay in that namespace.
void runInNamespace(const std::string& name, const std::function<void()>& fn);
template <class F>
auto inNamespace(const std::string& name, F fn) {
  decltype(fn()) out{};
  runInNamespace(name, [&] { out = fn(); });
  return out;
}

// A connected TCP socket to ip:port within `limit`, or -1.
int connectWithin(const char* ip, int port, std::chrono::milliseconds limit = std::chrono::milliseconds(700));
bool reachable(const char* ip, int port);
// Whether a byte sent on `fd` comes back within `limit`.
bool echoes(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(700));
// A listening TCP socket on ip:port in the calling thread's namespace, or -1.
int listenOn(const char* ip, int port);

class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // False (with the reason) when not root or the kernel refused.
  [[nodiscard]] bool ready() const { return why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] const std::string& agent() const { return agent_; }
  [[nodiscard]] const std::string& peer() const { return peer_; }
  // The veth's two ends: in the agent's namespace and in the peer's.
  [[nodiscard]] const std::string& agentLink() const { return agentLink_; }
  [[nodiscard]] const std::string& peerLink() const { return peerLink_; }

 private:
  std::string agent_;
  std::string peer_;
  std::string agentLink_;
  std::string peerLink_;
  bool made_ = false;
  std::string why_;
};

// Echoes every byte on the peer's two addresses, on each of `ports`.
class EchoPeer {
 public:
  EchoPeer(const std::string& ns, std::vector<int> ports);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;
  [[nodiscard]] bool listening() const { return ok_; }

 private:
  void serve();
  std::vector<int> listeners_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bw::testing
