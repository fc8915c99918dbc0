// Host isolation with nftables (see isolate_linux.h).
#include "enforce/isolate_linux.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <mutex>

#include "applog/applog.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "enforce/hook.h"

namespace bw::enforce {
namespace {

// The inet family covers IPv4 and IPv6 at once, so a single table and one set of chains filter
// both protocols.
constexpr std::string_view kFamily = "inet";

// inet_pton returns 1 only for a complete IPv4 literal, so host names and partial text fall
// through to the IPv6 test or are dropped.
bool isIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Every list, add and delete command names this same string, so all of them act on one table.
std::string tableName() { return std::string(kFamily) + " " + std::string(kIsolationTable); }

std::string elements(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    out += out.empty() ? a : ", " + a;
  }
  return out;
}

// PID is 0 and ExePath is empty because these answers concern the host's network, not a process.
enforce::Result nodeAnswer(bool ok, std::string_view action, std::string message) {
  return enforce::Result{.OK = ok, .Action = std::string(action), .PID = 0, .ExePath = {}, .Message = std::move(message)};
}

}  // namespace

// Also forms the start of isolationCommands, so loading the isolation replaces any table already
// there instead of adding rules to it.
std::string removalCommands() {
  // Debian 12's nftables has no "destroy": adding the table first makes the
  // delete succeed whether or not it was there.
  return "add table " + tableName() + "\ndelete table " + tableName() + "\n";
}

// Root running under a non-root group is matched by group: uid 0 with gid 998 gives "meta skgid
// 998", and uid 1001 gives "meta skuid 1001". reapply searches a listing for this text to tell
// whether the table was built for the current account.
std::string ownerMatch(uid_t uid, gid_t gid) {
  if (uid == 0 && gid != 0) {
    return "meta skgid " + std::to_string(gid);
  }
  return "meta skuid " + std::to_string(uid);
}

// Entries that are neither IPv4 nor IPv6 literals are dropped. Both sets are declared even when
// empty, so the rules that reference @fleet4 and @fleet6 still load.
std::string isolationCommands(const IsolationRules& rules) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const auto& a : rules.addresses) {
    if (isIPv4(a)) {
      v4.push_back(a);
    } else if (isIPv6(a)) {
      v6.push_back(a);
    }
  }
  const std::string port = std::to_string(rules.port);
  const std::string owner = ownerMatch(rules.uid, rules.gid);
  std::string out = removalCommands();
  out += "table " + tableName() + " {\n";
  out += "  set fleet4 {\n    type ipv4_addr\n";
  if (!v4.empty()) {
    out += "    elements = { " + elements(v4) + " }\n";
  }
  out += "  }\n  set fleet6 {\n    type ipv6_addr\n";
  if (!v6.empty()) {
    out += "    elements = { " + elements(v6) + " }\n";
  }
  out += "  }\n";
  // The link's own traffic, no further than the link: neighbour and router
  // discovery only with hop limit 255 (what a router forwards arrives with
  // less) and only to or from link-local, link-scope multicast or the fleet's
  // own addresses (a fleet host on this link asks from its global address);
  // DHCPv4 only as broadcast (a client's renewal by unicast waits for its
  // rebinding, which DHCP clients send and receive on packet sockets that
  // this table does not see); DHCPv6 only to its multicast group and
  // link-local servers and relays.
  const std::string discovery = "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }";
  const std::string answers = "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert }";
  const std::string neighbours = "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert }";
  // Priority -10 sorts these chains ahead of base chains at priority 0 on the same hook. Outgoing
  // packets that no rule accepts are dropped.
  out += "  chain output {\n    type filter hook output priority -10; policy drop;\n";
  out += "    oif \"lo\" accept\n";
  out += "    " + discovery + " ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept\n";
  out += "    " + neighbours + " ip6 hoplimit 255 ip6 daddr @fleet6 accept\n";
  out += "    ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n";
  out += "    ip6 daddr { ff02::1:2, fe80::/10 } udp sport 546 udp dport 547 accept\n";
  // Only sockets owned by the matched user or group may open TCP to the fleet port, so other
  // processes on the host cannot reach the control host either.
  out += "    " + owner + " ip daddr @fleet4 tcp dport " + port + " accept\n";
  out += "    " + owner + " ip6 daddr @fleet6 tcp dport " + port + " accept\n";
  // ICMP that conntrack relates to a flow toward a fleet address passes, so errors about the kept
  // connection still arrive.
  out += "    ct state related ct original ip daddr @fleet4 meta l4proto icmp accept\n";
  out += "    ct state related ct original ip6 daddr @fleet6 meta l4proto ipv6-icmp accept\n";
  out += "  }\n";
  out += "  chain input {\n    type filter hook input priority -10; policy drop;\n";
  out += "    iif \"lo\" accept\n";
  // Router adverts and neighbour messages are accepted only from the unspecified or link-local
  // source, with hop limit 255.
  out += "    " + answers + " ip6 hoplimit 255 ip6 saddr { ::, fe80::/10 } accept\n";
  out += "    " + answers + " ip6 hoplimit 255 ip6 daddr ff02::/16 accept\n";
  out += "    " + neighbours + " ip6 hoplimit 255 ip6 saddr @fleet6 accept\n";
  out += "    ip daddr 255.255.255.255 udp sport 67 udp dport 68 accept\n";
  out += "    ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n";
  // Only replies on established connections from the fleet port are let in. The fleet host cannot
  // open a new connection inward.
  out += "    ip saddr @fleet4 tcp sport " + port + " ct state established accept\n";
  out += "    ip6 saddr @fleet6 tcp sport " + port + " ct state established accept\n";
  out += "    ct state related ct original ip daddr @fleet4 meta l4proto icmp accept\n";
  out += "    ct state related ct original ip6 daddr @fleet6 meta l4proto ipv6-icmp accept\n";
  out += "  }\n";
  // With no accept rule, everything routed through the host is dropped.
  out += "  chain forward {\n    type filter hook forward priority -10; policy drop;\n  }\n";
  out += "}\n";
  return out;
}

int portOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::string_view name = scheme == std::string_view::npos ? std::string_view() : url.substr(0, scheme);
  std::string_view authority = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view digits = authority.substr(colon + 1);
    int port = 0;
    // Allowing at most five digits keeps the int from overflowing. "99999" still fails the <=
    // 65535 check and falls back to the scheme default.
    bool valid = !digits.empty() && digits.size() <= 5;
    for (const char c : digits) {
      valid = valid && c >= '0' && c <= '9';
      // Once a non-digit appears, valid stays false and port stays 0 for the rest of the loop.
      port = valid ? port * 10 + (c - '0') : 0;
    }
    if (valid && port > 0 && port <= 65535) {
      return port;
    }
  }
  return name == "http" ? 80 : 443;
}

// Reads nft's JSON listing and merges the string elements of every set, IPv4 and IPv6 alike. Any
// parse error or unexpected shape gives an empty list, and non-string elements are skipped.
std::vector<std::string> parseSetElements(std::string_view text) {
  std::vector<std::string> out;
  auto document = json::parse(text);
  if (!document || !document->is_object() || !document->contains("nftables") || !(*document)["nftables"].is_array()) {
    return out;
  }
  for (const auto& item : (*document)["nftables"]) {
    if (!item.is_object() || !item.contains("set") || !item["set"].is_object()) {
      continue;
    }
    const auto& set = item["set"];
    if (!set.contains("elem") || !set["elem"].is_array()) {
      continue;
    }
    for (const auto& element : set["elem"]) {
      if (element.is_string()) {
        out.push_back(element.get<std::string>());
      }
    }
  }
  return out;
}

// ---- libnftables ---------------------------------------------------------------

struct Nftables::Api {
  void* handle = nullptr;
  decltype(&::nft_ctx_new) ctxNew = nullptr;
  decltype(&::nft_ctx_free) ctxFree = nullptr;
  decltype(&::nft_ctx_buffer_output) bufferOutput = nullptr;
  decltype(&::nft_ctx_buffer_error) bufferError = nullptr;
  decltype(&::nft_ctx_get_output_buffer) outputBuffer = nullptr;
  decltype(&::nft_ctx_get_error_buffer) errorBuffer = nullptr;
  decltype(&::nft_ctx_output_set_flags) setOutputFlags = nullptr;
  decltype(&::nft_run_cmd_from_buffer) runBuffer = nullptr;
  // libnftables keeps some state per process; one call at a time.
  std::mutex mutex;
};

Nftables::Nftables(std::unique_ptr<Api> api) : api_(std::move(api)) {}

// The handle is closed only if open stored one.
Nftables::~Nftables() {
  if (api_ && api_->handle != nullptr) {
    ::dlclose(api_->handle);
  }
}

// RTLD_NOW resolves the library's symbols at load, so an unusable library fails here instead of
// during an isolation. On a missing function the handle is closed before returning, because the
// Api is never handed to an Nftables whose destructor would close it.
bw::Result<std::shared_ptr<Nftables>> Nftables::open(const std::string& library) {
  auto api = std::make_unique<Api>();
  api->handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api->handle == nullptr) {
    const char* why = ::dlerror();
    return fail("load " + library + ": " + (why != nullptr ? why : "unknown error"));
  }
  // Casts dlsym's void* to the exact pointer type of the field being filled.
  const auto symbol = [&](auto& out, const char* name) {
    out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(::dlsym(api->handle, name));
    return out != nullptr;
  };
  if (!symbol(api->ctxNew, "nft_ctx_new") || !symbol(api->ctxFree, "nft_ctx_free") ||
      !symbol(api->bufferOutput, "nft_ctx_buffer_output") || !symbol(api->bufferError, "nft_ctx_buffer_error") ||
      !symbol(api->outputBuffer, "nft_ctx_get_output_buffer") ||
      !symbol(api->errorBuffer, "nft_ctx_get_error_buffer") ||
      !symbol(api->setOutputFlags, "nft_ctx_output_set_flags") || !symbol(api->runBuffer, "nft_run_cmd_from_buffer")) {
    ::dlclose(api->handle);
    return fail("load " + library + ": a function is missing");
  }
  return std::shared_ptr<Nftables>(new Nftables(std::move(api)));
}

// Each call builds its own context and frees it before returning. Output and error live in buffers
// the context owns, so they are copied into strings before ctxFree. json is set only for listings
// that parseSetElements reads.
bw::Result<std::string> Nftables::run(const std::string& commands, bool json) const {
  std::lock_guard lock(api_->mutex);
  nft_ctx* ctx = api_->ctxNew(NFT_CTX_DEFAULT);
  if (ctx == nullptr) {
    return fail("nftables: cannot make a context");
  }
  api_->bufferOutput(ctx);
  api_->bufferError(ctx);
  if (json) {
    api_->setOutputFlags(ctx, NFT_CTX_OUTPUT_JSON);
  }
  const int rc = api_->runBuffer(ctx, commands.c_str());
  const char* output = api_->outputBuffer(ctx);
  const char* error = api_->errorBuffer(ctx);
  std::string out = output != nullptr ? output : "";
  std::string why = error != nullptr ? error : "";
  api_->ctxFree(ctx);
  if (rc != 0) {
    // Trailing newlines and spaces are trimmed from nft's message; an empty message becomes
    // "command failed".
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
      why.pop_back();
    }
    return fail("nftables: " + (why.empty() ? std::string("command failed") : why));
  }
  return out;
}

// ---- The hooks -------------------------------------------------------------------

namespace {

// Shared by the hooks of one isolator: the library once loaded, and the
// addresses the running isolation keeps open.
class LinuxIsolation {
 public:
  explicit LinuxIsolation(LinuxIsolationOptions options)
      : options_(std::move(options)), port_(portOf(options_.apiBaseURL)) {}

  // Pins are written and pinned_ is replaced only after the table loaded, so a failed attempt
  // leaves the earlier addresses in place.
  enforce::Result isolate(const std::vector<std::string>& addresses) {
    auto nft = library();
    if (!nft) {
      return nodeAnswer(false, kHostIsolate, "host isolation failed: " + nft.error().message());
    }
    auto applied = (*nft)->run(isolationCommands(
        IsolationRules{.addresses = addresses, .port = port_, .uid = options_.uid, .gid = options_.gid}));
    if (!applied) {
      return nodeAnswer(false, kHostIsolate, "host isolation failed: " + applied.error().message());
    }
    keepPins(addresses);
    std::lock_guard lock(mutex_);
    pinned_ = addresses;
    return nodeAnswer(true, kHostIsolate, "host isolated");
  }

  // At start, with an isolation in force by the state: the table is loaded
  // again unless it is there (the agent restarted without a reboot).
  enforce::Result reapply(const IsolationState& state) {
    auto nft = library();
    if (!nft) {
      return nodeAnswer(false, kHostIsolate, "host isolation failed: " + nft.error().message());
    }
    const auto listing = (*nft)->run("list table " + tableName());
    // The trailing space keeps "meta skuid 10" from matching a table built for "meta skuid 100". A
    // match means the table survived and was built for this account, so nothing is loaded.
    if (listing && listing->find(ownerMatch(options_.uid, options_.gid) + " ") != std::string::npos) {
      return nodeAnswer(true, kHostIsolate, "host isolated");
    }
    // No table (a reboot), or one made for another user or group (the
    // service's account changed while isolated): loaded again for this one,
    // with the same addresses.
    std::vector<std::string> addresses = readPins();
    // Addresses are taken from the first source that yields any, in this order: the pins file, the
    // sets of the existing table, then a fresh resolution of the fleet host.
    if (addresses.empty() && listing) {
      if (auto sets = (*nft)->run("list table " + tableName(), true); sets) {
        addresses = parseSetElements(*sets);
      }
    }
    if (addresses.empty()) {
      if (auto resolved = resolveHost(state.FleetHost); resolved) {
        // Keeps at most kMaxKeptAddresses addresses: 20 resolved addresses keep the first 16.
        addresses.assign(resolved->begin(), resolved->begin() + static_cast<std::ptrdiff_t>(
                                                                    std::min(resolved->size(), kMaxKeptAddresses)));
      }
    }
    // Loading with empty sets would block the control host too, so the hook refuses instead.
    if (addresses.empty()) {
      return nodeAnswer(false, kHostIsolate,
                        "host isolation failed: no address of the fleet control host " + state.FleetHost +
                            " is known (would risk stranding the node)");
    }
    // isolate rebuilds the whole table, so a table made for another account is replaced, not added
    // to.
    enforce::Result applied = isolate(addresses);
    if (applied.OK) {
      applog::info("host-isolate: isolation applied again at start (control host {} kept reachable)", state.FleetHost);
    }
    return applied;
  }

  // The removal commands succeed whether or not the table exists, so lifting an isolation twice
  // still reports success. Pins are dropped only after the removal worked.
  enforce::Result unIsolate() {
    auto nft = library();
    if (!nft) {
      return nodeAnswer(false, kUnIsolate, "host un-isolation failed: " + nft.error().message());
    }
    if (auto removed = (*nft)->run(removalCommands()); !removed) {
      return nodeAnswer(false, kUnIsolate, "host un-isolation failed: " + removed.error().message());
    }
    dropPins();
    std::lock_guard lock(mutex_);
    pinned_.clear();
    return nodeAnswer(true, kUnIsolate, "host un-isolated");
  }

  // Fixed text: lifting always means deleting the table, and the unIsolate hook ignores whatever
  // policy it is given.
  std::string priorPolicy() {
    return "nftables: table " + tableName() + " absent";
  }

  // The pinned addresses on the fleet port; after a restart they are read
  // back from the table. Only when none are known is the name resolved.
  // Lost only when every address was lost; a failure of this host leaves
  // contact unknown.
  Contact contact(const std::string& host) {
    std::vector<std::string> addresses;
    {
      std::lock_guard lock(mutex_);
      addresses = pinned_;
    }
    // After a restart pinned_ is empty, so the table's sets are read back. An empty result is also
    // cached, which makes the next tick list the table again.
    if (addresses.empty()) {
      if (auto nft = library()) {
        if (auto listed = (*nft)->run("list table " + tableName(), true)) {
          addresses = parseSetElements(*listed);
        }
      }
      std::lock_guard lock(mutex_);
      pinned_ = addresses;
    }
    // With no known address, the name itself is dialled, which uses the resolver.
    if (addresses.empty()) {
      return dialContact(host, port_);
    }
    bool unknown = false;
    // The first address that answers decides. Otherwise Unknown beats Lost: Lost, Unknown, Lost
    // gives Unknown, and only all Lost gives Lost.
    for (const auto& address : addresses) {
      switch (dialContact(address, port_)) {
        case Contact::Reachable:
          return Contact::Reachable;
        case Contact::Unknown:
          unknown = true;
          break;
        case Contact::Lost:
          break;
      }
    }
    return unknown ? Contact::Unknown : Contact::Lost;
  }

  // At start: a table that no isolated state explains is removed.
  void settle(bool isolated) {
    if (isolated) {
      return;
    }
    // Pins are dropped before the library is even tried, so a later reapply cannot pick up
    // addresses from an isolation that has already ended.
    dropPins();
    auto nft = library();
    if (!nft) {
      applog::error("host-isolate: cannot check for a leftover isolation table: {}", nft.error().message());
      return;
    }
    // Any failure of the listing is taken to mean there is no table.
    if (!(*nft)->run("list table " + tableName())) {
      return;  // none there
    }
    if (auto removed = (*nft)->run(removalCommands()); !removed) {
      applog::error("host-isolate: leftover isolation table could not be removed: {}", removed.error().message());
      return;
    }
    applog::info("host-isolate: removed a leftover isolation table that no isolation state explains");
  }

 private:
  // The library is loaded on first use and cached under mutex_. A failed load is not cached, so
  // the next call tries again.
  bw::Result<std::shared_ptr<Nftables>> library() {
    std::lock_guard lock(mutex_);
    if (!nft_) {
      auto opened = Nftables::open(options_.library);
      if (!opened) {
        return std::unexpected(opened.error());
      }
      nft_ = std::move(*opened);
    }
    return nft_;
  }

  // Writes one address per line with mode 0600 through a temporary file. A failed write is
  // ignored, because reapply and contact can still read the addresses from the table. An empty
  // path turns pins off.
  void keepPins(const std::vector<std::string>& addresses) const {
    if (options_.pins.empty()) {
      return;
    }
    std::string text;
    for (const auto& a : addresses) {
      text += a + "\n";
    }
    ignore(writeFileAtomicViaTmp(options_.pins, text, 0600), "keep the isolation's fleet addresses");
  }

  // Errors, including a missing file, are ignored.
  void dropPins() const {
    if (!options_.pins.empty()) {
      std::error_code ignored;
      std::filesystem::remove(options_.pins, ignored);
    }
  }

  // Only IP literals are taken: the file is not trusted to hold nftables
  // syntax.
  std::vector<std::string> readPins() const {
    std::vector<std::string> out;
    if (options_.pins.empty()) {
      return out;
    }
    // Reading stops at kMaxPinsBytes. Only literal addresses are kept, up to 16, and every other
    // field is skipped.
    auto text = readFile(options_.pins, kMaxPinsBytes);
    if (!text) {
      return out;
    }
    for (const auto field : splitFields(*text)) {
      const std::string address(field);
      if ((isIPv4(address) || isIPv6(address)) && out.size() < kMaxKeptAddresses) {
        out.push_back(address);
      }
    }
    return out;
  }

  const LinuxIsolationOptions options_;
  const int port_;
  // Guards nft_ and pinned_. contact releases it before dialling, so a slow probe does not block
  // isolate or unIsolate from updating the pins.
  std::mutex mutex_;
  std::shared_ptr<Nftables> nft_;
  std::vector<std::string> pinned_;
};

}  // namespace

// Every hook captures the same LinuxIsolation, so the cached library and the pinned addresses are
// shared between isolate, contact, reapply and settle. The exePath and priorPolicy arguments are
// ignored.
IsolatorHooks linuxIsolatorHooks(LinuxIsolationOptions options) {
  std::shared_ptr<ReleaseTimer> timer = options.releaseTimer;
  auto isolation = std::make_shared<LinuxIsolation>(std::move(options));
  IsolatorHooks hooks{
      .isolate = [isolation](const std::string&,
                             const std::vector<std::string>& addresses) { return isolation->isolate(addresses); },
      .unIsolate = [isolation](const std::string&) { return isolation->unIsolate(); },
      .resolve = resolveHost,
      .probe = [isolation](const std::string& host, int) { return isolation->contact(host) == Contact::Reachable; },
      .priorPolicy = [isolation] { return isolation->priorPolicy(); },
      .executable = selfExecutable,
      .settle = [isolation](bool isolated) { isolation->settle(isolated); },
      .reapply = [isolation](const IsolationState& state) { return isolation->reapply(state); },
      .contact = [isolation](const std::string& host, int) { return isolation->contact(host); },
      .armRelease = {},
      .disarmRelease = {},
  };
  // Without a release timer, armRelease and disarmRelease stay empty, which leaves those optional
  // hooks unset.
  if (timer) {
    hooks.armRelease = [timer](SysTime deadline) {
      if (auto armed = timer->arm(deadline); !armed) {
        return nodeAnswer(false, kHostIsolate, "host isolation failed: " + armed.error().message());
      }
      return nodeAnswer(true, kHostIsolate, "release timer armed");
    };
    hooks.disarmRelease = [timer](SysTime deadline) { return timer->disarm(deadline); };
  }
  return hooks;
}

}  // namespace bw::enforce
