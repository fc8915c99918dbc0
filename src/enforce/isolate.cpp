/*
 * Keeps a host's network isolation as persisted state with a dead-man release. Isolate resolves
 * the fleet control host from the API URL, persists the new state, arms an external release, then
 * applies the firewall through hooks, undoing the state on any failure. UnIsolate lifts the
 * firewall with the captured prior policy, disarms the release and clears the state. Run recovers
 * the state file at start, re-applying or lifting the isolation, then ticks periodically,
 * un-isolating once a wall or monotonic deadline passes or the control channel stays lost past the
 * grace. operation_ serializes whole operations while mutex_ guards the state fields and the file
 * write.
 */
#include "enforce/isolate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "applog/applog.h"
#include "core/files.h"
#include "core/json.h"
#include "enforce/hook.h"

namespace bw::enforce {
namespace {

// Written for an absent time and read back as nullopt, so absence round-trips through this text.
constexpr std::string_view kUnsetTime = "0001-01-01T00:00:00Z";
// SysTime holds nanoseconds in 64 bits: years 1678 to 2261 are safe.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

enforce::Result answer(bool ok, std::string_view action, std::string message) {
  return enforce::Result{.OK = ok, .Action = std::string(action), .PID = 0, .ExePath = {}, .Message = std::move(message)};
}

std::string encodeTime(const std::optional<SysTime>& t) {
  return t ? formatRFC3339NanoLocal(*t) : std::string(kUnsetTime);
}

// A missing key, a JSON null and kUnsetTime all mean no time; a non-string is an error naming the
// key. The year is read from the first four characters first: a non-digit among them makes it -1,
// and any year outside 1678..2261 is refused, so a time that would overflow nanosecond storage
// never reaches parseRFC3339.
bw::Result<std::optional<SysTime>> decodeTime(const json::Map& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    return failf("json: cannot decode {} into isolation state.{} (want string)", json::typeName(*found), key);
  }
  const auto text = found->get<std::string>();
  if (text == kUnsetTime) {
    return std::nullopt;
  }
  int year = 0;
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
    year = text[i] >= '0' && text[i] <= '9' ? year * 10 + (text[i] - '0') : -1;
    if (year < 0) {
      break;
    }
  }
  if (year < kFirstYear || year > kLastYear) {
    return failf("parsing time \"{}\": year out of range", text);
  }
  auto parsed = parseRFC3339(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return std::optional<SysTime>(*parsed);
}

// The deadline as written in the log: RFC 3339 in the local zone, whole
// seconds.
std::string logTime(const std::optional<SysTime>& t) {
  if (!t) {
    return std::string(kUnsetTime);
  }
  // Floors to whole seconds, so a deadline 12.7 s past a minute is logged with 12 s.
  return formatRFC3339NanoLocal(std::chrono::floor<std::chrono::seconds>(*t));
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses control characters, space, DEL and the listed delimiters; an empty host passes here and
// is left to the caller's empty check.
bool validHostText(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || std::string_view("<>\"{}|\\^`").find(c) != std::string_view::npos;
  });
}

// Failures of this host (descriptors, buffers, memory, local ports), not
// of the way to the fleet.
bool localFailure(int error) {
  // Each of these makes dialContact answer Unknown instead of Lost, so a shortage on this host
  // neither starts nor ends an outage.
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:
    case EADDRINUSE:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

// ---- The state file ------------------------------------------------------------

std::string encodeIsolationState(const IsolationState& state) {
  // Every field is written, absent times as kUnsetTime, so decoding finds the same keys.
  json::Record out = json::Record::object();
  out["isolated"] = state.Isolated;
  out["since"] = encodeTime(state.Since);
  out["autoReleaseAt"] = encodeTime(state.AutoReleaseAt);
  out["fleetHost"] = state.FleetHost;
  out["priorPolicy"] = state.PriorPolicy;
  return json::file(out);
}

// Plain fields go through the Decoder first; the two times are decoded by hand afterwards because
// they need decodeTime's absence and year rules. The first error returned ends decoding.
bw::Result<IsolationState> decodeIsolationState(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  if (!parsed->is_object()) {
    return failf("json: cannot decode {} into isolation state (want object)", json::typeName(*parsed));
  }
  IsolationState state;
  json::Decoder in(*parsed, "isolation state");
  in.field("isolated", state.Isolated).field("fleetHost", state.FleetHost).field("priorPolicy", state.PriorPolicy);
  if (!in.ok()) {
    return std::unexpected(*in.error());
  }
  auto since = decodeTime(*parsed, "since");
  if (!since) {
    return std::unexpected(since.error());
  }
  auto deadline = decodeTime(*parsed, "autoReleaseAt");
  if (!deadline) {
    return std::unexpected(deadline.error());
  }
  state.Since = *since;
  state.AutoReleaseAt = *deadline;
  return state;
}

// ---- The isolator ------------------------------------------------------------------

Isolator::Isolator(IsolatorSettings settings)
    : statePath_(std::move(settings.statePath)),
      clock_(settings.clock != nullptr ? *settings.clock : systemClock()),
      absoluteMax_(settings.absoluteMax),
      lostGrace_(settings.lostGrace),
      hooks_(std::move(settings.hooks)) {}

bool Isolator::IsIsolated() const {
  std::lock_guard lock(mutex_);
  return st_.Isolated;
}

IsolationState Isolator::state() const {
  std::lock_guard lock(mutex_);
  return st_;
}

// Through the fixed "isolation.json.tmp", so a refusal names that file.
bw::Result<void> Isolator::persist() {
  // Every caller here holds mutex_, so the written st_ is consistent; the file gets mode 0600.
  return writeFileAtomicViaTmp(statePath_, encodeIsolationState(st_), 0600);
}

// Takes mutex_ itself, so callers must not hold it; both monotonic markers are dropped too. A
// failed write is handed to ignore rather than returned, leaving memory cleared whatever the file
// holds.
void Isolator::clearState() {
  std::lock_guard lock(mutex_);
  st_ = IsolationState{};
  lostSince_.reset();
  releaseBy_.reset();
  ignore(persist(), "write the cleared isolation state");
}

// Takes mutex_ itself like clearState; puts back a whole earlier state with its monotonic markers.
void Isolator::restore(const IsolationState& state, std::optional<SteadyTime> lostSince,
                       std::optional<SteadyTime> releaseBy) {
  std::lock_guard lock(mutex_);
  st_ = state;
  lostSince_ = lostSince;
  releaseBy_ = releaseBy;
  ignore(persist(), "write the isolation state back");
}

enforce::Result Isolator::Isolate(std::string_view apiBaseURL) {
  // operation_ keeps whole isolate and un-isolate operations from interleaving; mutex_ is held
  // only around state changes, never across the hooks.
  std::lock_guard operation(operation_);
  const std::string host = hostOf(apiBaseURL);
  if (host.empty()) {
    return answer(false, kHostIsolate, "refused: no fleet control URL to preserve (would risk stranding the node)");
  }
  // An empty or unresolvable host is refused before anything changes, since isolating without a
  // reachable control host could strand the node.
  auto addresses = hooks_.resolve(host);
  if (!addresses || addresses->empty()) {
    return answer(false, kHostIsolate,
                  "refused: cannot resolve fleet control host " + host + " right now (would risk stranding the node)");
  }
  // Captured before the state changes; kept only when this call starts a new isolation.
  const std::string prior = hooks_.priorPolicy();

  IsolationState previous;
  std::optional<SteadyTime> previousLostSince;
  std::optional<SteadyTime> previousReleaseBy;
  bool alreadyIsolated = false;
  std::optional<SysTime> deadline;
  bw::Result<void> persisted;
  {
    std::lock_guard lock(mutex_);
    previous = st_;
    previousLostSince = lostSince_;
    previousReleaseBy = releaseBy_;
    // Wall time feeds the persisted deadline, steady time feeds releaseBy_, so with absoluteMax_
    // of one hour both land an hour ahead and a wall-clock jump cannot stretch the monotonic one.
    const SysTime since = clock_.now();
    const SysTime armedAt = clock_.now();
    const SteadyTime armedSteady = clock_.steady();
    alreadyIsolated = st_.Isolated;
    // Re-isolating keeps PriorPolicy, Since and any armed deadline, adopting only the new fleet
    // host; a running isolation without a deadline gets one now.
    if (alreadyIsolated) {
      // The policy to restore is the one from before the first isolation,
      // and the armed deadline stands.
      st_.FleetHost = host;
      if (!st_.AutoReleaseAt) {
        st_.Since = since;
        st_.AutoReleaseAt = armedAt + absoluteMax_;
        releaseBy_ = armedSteady + absoluteMax_;
      }
    } else {
      st_ = IsolationState{.Isolated = true,
                           .Since = since,
                           .AutoReleaseAt = armedAt + absoluteMax_,
                           .FleetHost = host,
                           .PriorPolicy = prior};
      releaseBy_ = armedSteady + absoluteMax_;
    }
    // Any outage count restarts with this isolation.
    lostSince_.reset();
    deadline = st_.AutoReleaseAt;
    persisted = persist();
  }
  // A failure leaves a running isolation as it was, and nothing armed
  // otherwise.
  const auto undo = [&] {
    if (alreadyIsolated) {
      restore(previous, previousLostSince, previousReleaseBy);
    } else {
      clearState();
    }
  };
  if (!persisted) {
    undo();
    return answer(false, kHostIsolate, "refused: cannot persist dead-man state (" + persisted.error().message() + ")");
  }

  // The release outside the agent is armed before the network is touched,
  // so no isolation is ever in force without it.
  const bool newDeadline = deadline && deadline != previous.AutoReleaseAt;
  if (hooks_.armRelease && deadline) {
    if (enforce::Result armed = hooks_.armRelease(*deadline); !armed.OK) {
      undo();
      return armed;
    }
  }

  // At most kMaxKeptAddresses resolved addresses stay reachable, in resolver order.
  const std::size_t kept = std::min(addresses->size(), kMaxKeptAddresses);
  const std::vector<std::string> keep(addresses->begin(), addresses->begin() + static_cast<std::ptrdiff_t>(kept));
  // The agent's executable is passed so its own traffic is kept; an empty string when no
  // executable hook is set.
  enforce::Result applied = hooks_.isolate(hooks_.executable ? hooks_.executable() : std::string(), keep);
  if (!applied.OK) {
    if (hooks_.disarmRelease && newDeadline) {
      ignore(hooks_.disarmRelease(*deadline), "clear the release of a failed isolation");
    }
    undo();
    return applied;
  }
  applog::info("host-isolate applied (control host {} kept reachable; auto-release at {})", host, logTime(deadline));
  return answer(true, kHostIsolate, "host isolated (fleet control channel preserved; auto-release armed)");
}

// Reads the prior policy and deadline under mutex_ and calls the hooks without it. A failed lift
// returns before anything is cleared, so the state and the armed release remain for a later tick
// or start; a failed disarm is only logged and the state is still cleared.
enforce::Result Isolator::UnIsolate() {
  std::lock_guard operation(operation_);
  std::string prior;
  std::optional<SysTime> deadline;
  {
    std::lock_guard lock(mutex_);
    prior = st_.PriorPolicy;
    deadline = st_.AutoReleaseAt;
  }
  enforce::Result lifted = hooks_.unIsolate(prior);
  if (!lifted.OK) {
    applog::error("host un-isolate failed ({}) — keeping dead-man armed to retry", lifted.Message);
    return lifted;
  }
  if (hooks_.disarmRelease && deadline) {
    if (auto cleared = hooks_.disarmRelease(*deadline); !cleared) {
      applog::error("host-isolate: the release timer could not be cleared: {}", cleared.error().message());
    }
  }
  clearState();
  applog::info("host un-isolated (network restored)");
  return answer(true, kUnIsolate, "host un-isolated (network restored)");
}

// Called with mutex_ held. True means unreadable: an open error other than ENOENT, a read error,
// an empty file, more than kMaxStateBytes, or undecodable JSON, the last two also resetting st_. A
// missing file or a decoded one gives false; a missing file leaves st_ as it was.
bool Isolator::load() {
  const int fd = ::open(statePath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means there is no state.
    return errno != ENOENT;
  }
  std::string text;
  char buffer[4096];
  bool failed = false;
  // Reads in 4096-byte pieces while the text is within the limit, so at most one piece past
  // kMaxStateBytes arrives and marks it too large; EINTR repeats the read.
  while (text.size() <= kMaxStateBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || text.empty()) {
    return true;
  }
  auto decoded = text.size() > kMaxStateBytes ? bw::Result<IsolationState>(fail("isolation state too large"))
                                              : decodeIsolationState(text);
  if (!decoded) {
    st_ = IsolationState{};
    return true;
  }
  st_ = std::move(*decoded);
  return false;
}

void Isolator::recover() {
  recoverState();
  // settle learns the state recovery ended with, after any un-isolation it did.
  if (hooks_.settle) {
    hooks_.settle(IsIsolated());
  }
}

void Isolator::recoverState() {
  bool unreadable = false;
  IsolationState copy;
  {
    std::lock_guard lock(mutex_);
    unreadable = load();
    copy = st_;
  }
  // An unreadable state is resolved toward an open network, since a firewall with no known release
  // could strand the host.
  if (unreadable) {
    applog::error("host-isolate: unreadable isolation state on boot — un-isolating to be safe");
    UnIsolate();
    return;
  }
  if (!copy.Isolated || !copy.AutoReleaseAt) {
    return;
  }
  // Before the deadline the isolation is applied again and the external release armed again, a
  // failure of either lifting it instead; at or past the deadline it is lifted at once.
  if (const SysTime now = clock_.now(); now < *copy.AutoReleaseAt) {
    if (hooks_.reapply) {
      if (const enforce::Result again = hooks_.reapply(copy); !again.OK) {
        applog::error("host-isolate: isolation could not be applied again at start ({}) — un-isolating",
                      again.Message);
        UnIsolate();
        return;
      }
    }
    // The release outside the agent does not survive a reboot either.
    if (hooks_.armRelease) {
      if (const enforce::Result armed = hooks_.armRelease(*copy.AutoReleaseAt); !armed.OK) {
        applog::error("host-isolate: isolation could not be applied again at start ({}) — un-isolating",
                      armed.Message);
        UnIsolate();
        return;
      }
    }
    // The loop supervises the remaining time, on the monotonic clock too
    // (never more than the absolute maximum).
    const auto remaining = std::min<std::chrono::nanoseconds>(*copy.AutoReleaseAt - now, absoluteMax_);
    std::lock_guard lock(mutex_);
    // Rebuilt from the wall-clock remainder, capped at absoluteMax_: with 20 minutes left it is 20
    // minutes from now, while a wall clock showing 5 hours left still gives only absoluteMax_.
    releaseBy_ = clock_.steady() + remaining;
    return;
  }
  applog::info("host-isolate: auto-release deadline passed during downtime — un-isolating");
  UnIsolate();
}

void Isolator::tick() {
  IsolationState copy;
  std::optional<SteadyTime> releaseBy;
  {
    std::lock_guard lock(mutex_);
    copy = st_;
    releaseBy = releaseBy_;
  }
  if (!copy.Isolated) {
    return;
  }
  const SysTime t = clock_.now();
  const SteadyTime elapsedFrom = clock_.steady();
  // Either deadline releases: the persisted wall-clock one, or releaseBy_ on the monotonic clock,
  // which a wall-clock change cannot move.
  if ((copy.AutoReleaseAt && t >= *copy.AutoReleaseAt) || (releaseBy && elapsedFrom >= *releaseBy)) {
    applog::info("host-isolate: absolute auto-release reached — un-isolating");
    UnIsolate();
    return;
  }
  // The contact hook can report Unknown; without it the boolean probe gives only Reachable or
  // Lost.
  const Contact contact = hooks_.contact ? hooks_.contact(copy.FleetHost, kProbePort)
                                         : (hooks_.probe(copy.FleetHost, kProbePort) ? Contact::Reachable : Contact::Lost);
  if (contact == Contact::Unknown) {
    // This host could not try: an outage neither starts nor ends.
    return;
  }
  // lostSince_ marks the first lost tick and any reachable tick resets it. With a grace of 90 s, a
  // loss first seen at steady 100 s and still lost at 190 s un-isolates; a reachable tick at 150 s
  // restarts the count.
  const bool reachable = contact == Contact::Reachable;
  std::optional<SteadyTime> lostSince;
  {
    std::lock_guard lock(mutex_);
    if (reachable) {
      lostSince_.reset();
    } else if (!lostSince_) {
      lostSince_ = elapsedFrom;
    }
    lostSince = lostSince_;
  }
  if (reachable || !lostSince || elapsedFrom - *lostSince < lostGrace_) {
    return;
  }
  applog::error("host-isolate: fleet control channel unreachable for {} while isolated — self-healing (un-isolate)",
                formatDuration(lostGrace_));
  UnIsolate();
}

// Recovery runs once before the first tick; the loop ends when waitFor reports true, waiting
// kTickPeriod between ticks.
void Isolator::Run(Context& ctx) {
  recover();
  while (!clock_.waitFor(ctx, kTickPeriod)) {
    tick();
  }
}

// ---- Helpers ----------------------------------------------------------------------

std::string hostOf(std::string_view url) {
  std::string_view rest = url;
  // An optional scheme: a letter, then letters, digits, "+", "-" or ".".
  if (const std::size_t colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) {
      scheme = scheme && isSchemeChar(url[i], i == 0);
    }
    if (scheme) {
      rest = url.substr(colon + 1);
    }
  }
  if (!rest.starts_with("//")) {
    return {};
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Only what follows the last @ is kept, so user information never reaches the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return {};
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (!after.starts_with(':') || !allDigits(after.substr(1)))) {
      return {};
    }
  } else {
    host = authority;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!allDigits(authority.substr(colon + 1))) {
        return {};
      }
      host = authority.substr(0, colon);
    }
  }
  if (!validHostText(host)) {
    return {};
  }
  return std::string(host);
}

// Keeps only IPv4 and IPv6 answers as text, in resolver order, each once; a failed lookup is an
// error with the resolver's message, while a lookup without usable addresses returns an empty
// list, which Isolate refuses.
bw::Result<std::vector<std::string>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = a->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        ::inet_ntop(a->ai_family, bytes, text, sizeof text) == nullptr) {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) {
      out.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

bool dialProbe(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return dialContact(host, port, timeout) == Contact::Reachable;
}

// Tries each address non-blocking under one shared deadline until one connects. A failed lookup is
// Unknown only for resolver memory or a local system errno, else Lost. Once the deadline has run
// out, remaining addresses are not waited on and count as lost, since error 0 is not local. A
// connection wins; otherwise a local failure on any address makes the answer Unknown.
Contact dialContact(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (host.empty()) {
    return Contact::Lost;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return rc == EAI_MEMORY || (rc == EAI_SYSTEM && localFailure(errno)) ? Contact::Unknown : Contact::Lost;
  }
  bool connected = false;
  bool unknown = false;
  for (const addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      unknown = unknown || localFailure(errno);
      continue;
    }
    int error = 0;
    // An immediate connect counts at once; EINPROGRESS waits for writability, then SO_ERROR gives
    // the outcome.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
    } else if (errno != EINPROGRESS) {
      error = errno;
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
      socklen_t length = sizeof error;
      const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0) {
        error = errno;
      } else if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      connected = ready == 1 && error == 0;
    }
    unknown = unknown || (!connected && localFailure(error));
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (connected) {
    return Contact::Reachable;
  }
  return unknown ? Contact::Unknown : Contact::Lost;
}

// Only the required hooks are set: without armRelease or disarmRelease no external release is
// armed, without contact the boolean probe decides, and settle and reapply are skipped.
IsolatorHooks platformIsolatorHooks() {
  return IsolatorHooks{.isolate = isolateHost,
                       .unIsolate = unIsolateHost,
                       .resolve = resolveHost,
                       .probe = [](const std::string& host, int port) { return dialProbe(host, port); },
                       .priorPolicy = priorFirewallPolicy,
                       .executable = selfExecutable,
                       .settle = {},
                       .reapply = {},
                       .contact = {},
                       .armRelease = {},
                       .disarmRelease = {}};
}

}  // namespace bw::enforce
