// Network blocks of programs (see block_linux.h).
#include "enforce/block_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "applog/applog.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "enforce/isolate_linux.h"
#include "enforce/scope_linux.h"

namespace bw::enforce {
namespace {

std::filesystem::path procFile(const std::filesystem::path& proc, std::int64_t pid, const char* file) {
  return proc / std::to_string(pid) / file;
}

std::optional<FileId> idOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<std::int64_t> allPids(const std::filesystem::path& proc) {
  std::vector<std::int64_t> out;
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) {
    return out;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.push_back(std::stoll(std::string(name)));
    }
  }
  ::closedir(dir);
  return out;
}

std::int64_t parentOf(const std::filesystem::path& proc, std::int64_t pid) {
  auto stat = readFile(procFile(proc, pid, "stat"));
  if (!stat) {
    return 0;
  }
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  const auto fields = splitFields(std::string_view(*stat).substr(close + 1));
  return fields.size() > 1 ? std::atoll(std::string(fields[1]).c_str()) : 0;
}

// `pid` and every process below it.
std::vector<std::int64_t> treeOf(const std::filesystem::path& proc, std::int64_t pid) {
  std::map<std::int64_t, std::vector<std::int64_t>> children;
  for (const std::int64_t p : allPids(proc)) {
    children[parentOf(proc, p)].push_back(p);
  }
  std::vector<std::int64_t> out{pid};
  for (std::size_t i = 0; i < out.size() && out.size() < 100000; ++i) {
    for (const std::int64_t child : children[out[i]]) {
      out.push_back(child);
    }
  }
  return out;
}

Result answer(bool ok, std::string_view action, std::int64_t pid, std::string exePath, std::string message) {
  return Result{.OK = ok, .Action = std::string(action), .PID = pid, .ExePath = std::move(exePath), .Message = std::move(message)};
}

std::string tableName() { return "inet " + std::string(kBlockTable); }

bool validCgroupText(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) { return c == '"' || c == '\\' || c == '\n'; });
}

// The names this agent gives its scopes: "bw-block-" digits and dashes.
bool validScopeName(std::string_view name) {
  if (!name.starts_with("bw-block-") || !name.ends_with(".scope") || name.size() > 100) {
    return false;
  }
  const std::string_view middle = name.substr(9, name.size() - 9 - 6);
  return !middle.empty() &&
         std::all_of(middle.begin(), middle.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

int levelOf(std::string_view path) {
  return path.empty() ? 0 : 1 + static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// ---- sock_diag --------------------------------------------------------------------

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

struct Found {
  std::uint8_t family = 0;
  std::uint8_t protocol = 0;
  inet_diag_sockid id{};
};

// Dumps the sockets of one family and protocol, keeping those in `inodes`.
bw::Result<void> dump(int fd, std::uint8_t family, std::uint8_t protocol, const std::set<std::uint64_t>& inodes,
                  std::vector<Found>& out) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = protocol;
  request.body.idiag_states = ~0U;
  if (::send(fd, &request, sizeof request, 0) < 0) {
    return fail("sock_diag: " + errnoText(errno));
  }
  std::vector<char> buffer(32768);
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return fail("sock_diag: " + errnoText(n < 0 ? errno : EIO));
    }
    auto length = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        return {};
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // A protocol the kernel does not dump (UDP diag not built) has
        // nothing to close.
        if (error->error == -ENOENT) {
          return {};
        }
        return fail("sock_diag: " + errnoText(-error->error));
      }
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (inodes.contains(message->idiag_inode)) {
        out.push_back(Found{family, protocol, message->id});
      }
    }
  }
}

}  // namespace

// ---- The record -----------------------------------------------------------------------

std::string encodeBlocks(const std::vector<BlockedProgram>& blocks) {
  // One block per line, so that a line can be taken out by hand.
  std::string out;
  for (const auto& b : blocks) {
    json::Record pids = json::Record::array();
    for (const auto& [pid, origin] : b.Origins) {
      pids.push_back(json::Record{{"pid", pid}, {"origin", origin}});
    }
    json::Record line = json::Record::object();
    line["path"] = b.Path;
    line["device"] = b.Device;
    line["inode"] = b.Inode;
    line["interpreter"] = b.Interpreter;
    line["cgroup"] = b.Cgroup;
    if (!b.Scope.empty()) {
      line["scope"] = b.Scope;
    }
    line["pids"] = std::move(pids);
    out += json::compact(line) + "\n";
  }
  return out;
}

bw::Result<std::vector<BlockedProgram>> decodeBlocks(std::string_view text) {
  std::vector<BlockedProgram> out;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (line.empty()) {
      continue;
    }
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) {
      return failf("network blocks: line {}: not a JSON object", lineNumber);
    }
    BlockedProgram b;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    struct Placed {
      std::int64_t pid = 0;
      std::string origin;
    };
    std::vector<Placed> placed;
    json::Decoder in(*parsed, "network block");
    in.field("path", b.Path)
        .field("device", device)
        .field("inode", inode)
        .field("interpreter", b.Interpreter)
        .field("cgroup", b.Cgroup)
        .field("scope", b.Scope)
        .objects("pids", placed, [](json::Decoder& d, Placed& p) { d.field("pid", p.pid).field("origin", p.origin); });
    if (!in.ok() || b.Path.empty() || b.Cgroup.empty() || !validCgroupText(b.Cgroup) ||
        (!b.Scope.empty() && !validScopeName(b.Scope))) {
      return failf("network blocks: line {}: {}", lineNumber,
                   in.error() ? in.error()->message() : std::string("missing path or cgroup"));
    }
    b.Device = static_cast<std::uint64_t>(device);
    b.Inode = static_cast<std::uint64_t>(inode);
    for (const auto& p : placed) {
      b.Origins[p.pid] = p.origin;
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string blockCommands(const std::vector<BlockedProgram>& blocks) {
  std::string out = "add table " + tableName() + "\ndelete table " + tableName() + "\n";
  if (blocks.empty()) {
    return out;
  }
  std::string output;
  std::string input;
  for (const auto& b : blocks) {
    const std::string match =
        "socket cgroupv2 level " + std::to_string(levelOf(b.Cgroup)) + " \"" + b.Cgroup + "\"";
    output += "    " + match + " meta l4proto tcp reject with tcp reset\n";
    output += "    " + match + " reject\n";
    input += "    " + match + " drop\n";
  }
  out += "table " + tableName() + " {\n";
  out += "  chain output {\n    type filter hook output priority -5; policy accept;\n    oif \"lo\" accept\n" + output +
         "  }\n";
  out += "  chain input {\n    type filter hook input priority -5; policy accept;\n    iif \"lo\" accept\n" + input +
         "  }\n";
  out += "}\n";
  return out;
}

std::optional<std::string> parseCgroupV2(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("0::/")) {
      std::string_view path = line.substr(4);
      while (path.ends_with('/')) {
        path.remove_suffix(1);
      }
      return std::string(path);
    }
  }
  return std::nullopt;
}

std::set<std::uint64_t> socketInodes(const std::filesystem::path& proc, std::int64_t pid) {
  std::set<std::uint64_t> out;
  const auto folder = procFile(proc, pid, "fd");
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return out;
  }
  while (const dirent* entry = ::readdir(dir)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) {
      continue;
    }
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (link.starts_with("socket:[") && link.ends_with(']')) {
      out.insert(std::strtoull(std::string(link.substr(8, link.size() - 9)).c_str(), nullptr, 10));
    }
  }
  ::closedir(dir);
  return out;
}

bw::Result<int> destroySockets(const std::set<std::uint64_t>& inodes) {
  if (inodes.empty()) {
    return 0;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return fail("sock_diag: " + errnoText(errno));
  }
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<Found> found;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
      if (auto dumped = dump(fd, family, protocol, inodes, found); !dumped) {
        ::close(fd);
        return std::unexpected(dumped.error());
      }
    }
  }
  int closed = 0;
  std::string firstError;
  for (const auto& f : found) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DESTROY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 2;
    request.body.sdiag_family = f.family;
    request.body.sdiag_protocol = f.protocol;
    request.body.idiag_states = ~0U;
    request.body.id = f.id;
    if (::send(fd, &request, sizeof request, 0) < 0) {
      firstError = firstError.empty() ? errnoText(errno) : firstError;
      continue;
    }
    char reply[512];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) {
      firstError = firstError.empty() ? std::string("no answer") : firstError;
      continue;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_type == NLMSG_ERROR && error->error != 0 && error->error != -ENOENT) {
      firstError = firstError.empty() ? errnoText(-error->error) : firstError;
      continue;
    }
    ++closed;
  }
  ::close(fd);
  if (closed == 0 && !firstError.empty()) {
    return fail("sock_diag destroy: " + firstError);
  }
  return closed;
}

// ---- The blocker --------------------------------------------------------------------

NetworkBlocker::NetworkBlocker(BlockerOptions options) : o_(std::move(options)) {
  if (auto own = readFile(o_.proc / "self" / "cgroup")) {
    own_ = parseCgroupV2(*own).value_or("\n");  // "\n": no cgroup v2
  }
  if (auto text = readFile(o_.record)) {
    if (auto decoded = decodeBlocks(*text)) {
      blocks_ = std::move(*decoded);
    } else {
      applog::error("network-block: {} (the blocks in it are dropped)", decoded.error().message());
    }
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
  }
}

NetworkBlocker::~NetworkBlocker() {
  if (watcher_.joinable()) {
    stopping_ = true;
    const char c = 'x';
    ssize_t written = ::write(wake_[1], &c, 1);
    (void)written;
    watcher_.join();
  }
  for (const int fd : {fanotify_, wake_[0], wake_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

std::vector<BlockedProgram> NetworkBlocker::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

bw::Result<std::shared_ptr<Nftables>> NetworkBlocker::library() {
  if (!nft_) {
    auto opened = Nftables::open(o_.library);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    nft_ = std::move(*opened);
  }
  return nft_;
}

bw::Result<void> NetworkBlocker::persist() const {
  return writeFileAtomicViaTmp(o_.record, encodeBlocks(blocks_), 0600);
}

std::string NetworkBlocker::cgroupOf(std::int64_t pid) const {
  if (auto text = readFile(procFile(o_.proc, pid, "cgroup"), 64 * 1024)) {
    return parseCgroupV2(*text).value_or("");
  }
  return {};
}

bw::Result<void> NetworkBlocker::loadTable() {
  auto nft = library();
  if (!nft) {
    return std::unexpected(nft.error());
  }
  std::vector<BlockedProgram> live;
  for (const auto& b : blocks_) {
    if (!b.Cgroup.empty() && std::filesystem::exists(o_.cgroupMount / b.Cgroup / "cgroup.procs")) {
      live.push_back(b);
    }
  }
  if (auto loaded = (*nft)->run(blockCommands(live)); !loaded) {
    return std::unexpected(loaded.error());
  }
  return {};
}

bool NetworkBlocker::leftAlone(std::int64_t pid, Found found) const {
  if (found == Found::AtExec) {
    return pid == 1 || pid == ::getpid();
  }
  return o_.isProtected && o_.isProtected(pid);
}

bool NetworkBlocker::place(BlockedProgram& block, std::int64_t pid, Found found) {
  if (leftAlone(pid, found)) {
    return false;
  }
  if (!block.Cgroup.empty() && cgroupOf(pid) == block.Cgroup) {
    return true;  // already there
  }
  const std::string cgroup = block.Cgroup;
  const auto moved = move(block, {pid}, found);
  if (moved.empty()) {
    return false;
  }
  // A new scope is a new cgroup: the table must know it before the
  // sockets go.
  if (block.Cgroup != cgroup) {
    if (auto loaded = loadTable(); !loaded) {
      applog::error("network-block: {}", loaded.error().message());
    }
  }
  // Sockets made before the move keep their old cgroup: close them.
  if (auto closed = destroySockets(socketInodes(o_.proc, pid)); !closed) {
    applog::error("network-block: pid {}: {}", pid, closed.error().message());
  }
  return true;
}

std::vector<std::int64_t> NetworkBlocker::move(BlockedProgram& block, const std::vector<std::int64_t>& pids,
                                               Found found) {
  if (o_.scopes) {
    return moveIntoScope(block, pids, found);
  }
  std::vector<std::int64_t> moved;
  const auto procs = o_.cgroupMount / block.Cgroup / "cgroup.procs";
  for (const std::int64_t pid : pids) {
    if (leftAlone(pid, found)) {
      continue;
    }
    const std::string origin = cgroupOf(pid);
    if (origin == block.Cgroup) {
      continue;
    }
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      lastError_ = errnoText(errno);
      continue;
    }
    const std::string text = std::to_string(pid);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    lastError_ = written ? lastError_ : errnoText(errno);
    ::close(fd);
    if (written) {
      block.Origins[pid] = origin;
      moved.push_back(pid);
    }
  }
  return moved;
}

std::vector<std::int64_t> NetworkBlocker::moveIntoScope(BlockedProgram& block, const std::vector<std::int64_t>& pids,
                                                        Found found) {
  std::map<std::int64_t, std::string> origins;
  std::vector<std::int64_t> asked;
  for (const std::int64_t pid : pids) {
    if (leftAlone(pid, found)) {
      continue;
    }
    std::string origin = cgroupOf(pid);
    if (!block.Cgroup.empty() && origin == block.Cgroup) {
      continue;
    }
    origins[pid] = std::move(origin);
    asked.push_back(pid);
  }
  if (asked.empty()) {
    return {};
  }
  // Into the block's scope while it lives; otherwise (a new block, or its
  // scope went with its last process) into a new one.
  bool attached = false;
  if (!block.Scope.empty() && std::filesystem::exists(o_.cgroupMount / block.Cgroup / "cgroup.procs")) {
    auto done = o_.scopes->attach(block.Scope, "", asked);
    attached = done.has_value();
    if (!done) {
      applog::error("network-block: {}", done.error().message());
    }
  }
  std::string scope = block.Scope;
  if (!attached) {
    scope = scopeName(block.Interpreter, block.Device, block.Inode, asked.front());
    // In the slice of the first process's unit, where it is known, so that
    // the limits of that slice keep applying, and part of that unit, so that
    // stopping it still stops them (systemd hands processes back only to a
    // delegated unit, so after an unblock they may stay in the scope).
    std::string slice;
    std::string partOf;
    if (auto place = o_.scopes->unitOf(origins[asked.front()])) {
      slice = place->slice;
      if (!place->unit.ends_with(".slice")) {
        partOf = place->unit;
      }
    }
    const std::string description = "Network block of a program (device " + std::to_string(block.Device) +
                                    ", inode " + std::to_string(block.Inode) + ")";
    if (auto started = o_.scopes->start(scope, slice, description, asked, partOf); !started) {
      lastError_ = started.error().message();
      return {};
    }
  }
  // systemd moves the processes when its job runs, after the reply.
  std::string cgroup = attached ? block.Cgroup : std::string();
  std::vector<std::int64_t> moved;
  std::set<std::int64_t> waiting(asked.begin(), asked.end());
  const auto deadline = std::chrono::steady_clock::now() + o_.placeWait;
  while (!waiting.empty()) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      const std::string now = cgroupOf(*it);
      if (cgroup.empty() && (now == scope || now.ends_with("/" + scope))) {
        cgroup = now;
      }
      if (!cgroup.empty() && now == cgroup) {
        moved.push_back(*it);
        it = waiting.erase(it);
      } else if (!std::filesystem::exists(procFile(o_.proc, *it, "stat"))) {
        it = waiting.erase(it);  // gone
      } else {
        ++it;
      }
    }
    if (waiting.empty() || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!waiting.empty()) {
    lastError_ = "systemd did not place the process in " + scope;
  }
  if (cgroup.empty() || !validCgroupText(cgroup)) {
    return {};
  }
  block.Scope = scope;
  block.Cgroup = cgroup;
  for (const std::int64_t pid : moved) {
    block.Origins[pid] = origins[pid];
  }
  return moved;
}

void NetworkBlocker::release(const BlockedProgram& b) {
  // Back to where each came from; a process born inside goes where the
  // block's first process came from.
  const std::string fallback = b.Origins.empty() ? own_ : b.Origins.begin()->second;
  auto procs = readFile(o_.cgroupMount / b.Cgroup / "cgroup.procs");
  if (!procs) {
    return;
  }
  std::map<std::string, std::vector<std::int64_t>> byOrigin;
  for (const auto field : splitFields(*procs)) {
    const std::int64_t p = std::atoll(std::string(field).c_str());
    const auto origin = b.Origins.find(p);
    std::string to = origin != b.Origins.end() ? origin->second : fallback;
    if (!std::filesystem::exists(o_.cgroupMount / to / "cgroup.procs")) {
      to = fallback;
    }
    byOrigin[to].push_back(p);
  }
  for (const auto& [to, pids] : byOrigin) {
    if (o_.scopes) {
      // Through systemd, to the unit whose cgroup it was. systemd takes them
      // back only into a delegated unit (a user manager, a container); from
      // any other unit, or one that is gone, they stay in the scope, which no
      // rule matches any more, which stops with their unit and goes with its
      // last process.
      auto place = o_.scopes->unitOf(to);
      auto back = place ? o_.scopes->attach(place->unit, place->subcgroup, pids)
                        : bw::Result<void>(std::unexpected(place.error()));
      if (!back) {
        applog::info("network-block: {} process(es) stay in {}: {}", pids.size(), b.Scope, back.error().message());
      }
      continue;
    }
    for (const std::int64_t p : pids) {
      const int fd = ::open((o_.cgroupMount / to / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        const std::string text = std::to_string(p);
        ssize_t written = ::write(fd, text.data(), text.size());
        (void)written;
        ::close(fd);
      }
    }
  }
}

bw::Result<void> NetworkBlocker::apply() {
  if (auto loaded = loadTable(); !loaded) {
    return loaded;
  }
  // The exec notifications: one fanotify group with a mark on every
  // ordinary blocked executable, made afresh on each change.
  if (watcher_.joinable()) {
    stopping_ = true;
    const char c = 'x';
    ssize_t written = ::write(wake_[1], &c, 1);
    (void)written;
    watcher_.join();
    // No watcher runs now: what it left in the pipe goes.
    char drain[16];
    for (pollfd check{wake_[0], POLLIN, 0}; ::poll(&check, 1, 0) == 1 && ::read(wake_[0], drain, sizeof drain) > 0;) {
    }
    stopping_ = false;
  }
  if (fanotify_ >= 0) {
    ::close(fanotify_);
    fanotify_ = -1;
  }
  // Executables no block holds any more are closed.
  for (auto it = executables_.begin(); it != executables_.end();) {
    const bool held = std::any_of(blocks_.begin(), blocks_.end(), [&](const BlockedProgram& b) {
      return !b.Interpreter && b.Device == it->first.device && b.Inode == it->first.inode;
    });
    it = held ? std::next(it) : executables_.erase(it);
  }
  const bool anyOrdinary = std::any_of(blocks_.begin(), blocks_.end(), [](const auto& b) { return !b.Interpreter; });
  if (anyOrdinary) {
    // Each notification carries a pidfd of the process that execs: it is
    // placed only while that process still runs.
    fanotify_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_PIDFD,
                                O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fanotify_ < 0) {
      applog::error("network-block: no exec notifications ({}): later processes are not caught", errnoText(errno));
    } else {
      for (const auto& b : blocks_) {
        if (b.Interpreter) {
          continue;
        }
        // The inode itself is marked, through an open descriptor (a null
        // path marks what the descriptor refers to).
        const int fd = markable(b);
        if (fd < 0) {
          continue;  // gone: no process runs it and no file is left
        }
        if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_EXEC, fd, nullptr) != 0) {
          applog::error("network-block: cannot watch {} ({})", b.Path, errnoText(errno));
        }
      }
      watcher_ = std::thread([this] { watch(); });
    }
  }
  // Processes started while no watcher ran (or whose notification was
  // dropped while the watcher was replaced) are placed now.
  for (auto& b : blocks_) {
    if (b.Interpreter) {
      continue;
    }
    for (const std::int64_t p : allPids(o_.proc)) {
      const auto id = idOf(procFile(o_.proc, p, "exe"));
      if (id && id->device == b.Device && id->inode == b.Inode) {
        place(b, p);
      }
    }
  }
  return persist();
}

int NetworkBlocker::markable(const BlockedProgram& b) {
  const FileId id{b.Device, b.Inode};
  if (const auto held = executables_.find(id); held != executables_.end()) {
    return held->second.get();
  }
  const auto opened = [&](const std::filesystem::path& path) {
    // Looked at before it is opened for reading: whatever now has the name
    // (a FIFO would hold the open up, a device would see it) is only read
    // when it is the recorded regular file.
    const UniqueFd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode) || fileIdOf(at.get()) != id) {
      return -1;
    }
    const auto reopen = o_.proc / "self" / "fd" / std::to_string(at.get());
    UniqueFd fd(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (fileIdOf(fd.get()) != id) {
      return -1;
    }
    return executables_.insert_or_assign(id, std::move(fd)).first->second.get();
  };
  // After a restart: a process still running it (renamed or deleted, its
  // file is still there through it), else the recorded path, if it still
  // names the same file.
  for (const std::int64_t p : allPids(o_.proc)) {
    if (idOf(procFile(o_.proc, p, "exe")) == id) {
      if (const int fd = opened(procFile(o_.proc, p, "exe")); fd >= 0) {
        return fd;
      }
    }
  }
  return opened(b.Path);
}

void NetworkBlocker::watch() {
  alignas(fanotify_event_metadata) char buffer[4096];
  while (true) {
    // Told to stop before it ran, or between two polls: the wake-up byte
    // may have come before this thread looked (and is drained by `apply`).
    if (stopping_) {
      return;
    }
    pollfd fds[2] = {{fanotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
    if (n <= 0) {
      continue;
    }
    auto length = static_cast<std::size_t>(n);
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, length);
         event = FAN_EVENT_NEXT(event, length)) {
      // The pidfd record follows the metadata (FAN_NOPIDFD when the process
      // had already gone).
      int pidfd = -1;
      for (std::size_t at = event->metadata_len; at + sizeof(fanotify_event_info_header) <= event->event_len;) {
        const char* record = reinterpret_cast<const char*>(event) + at;
        const auto* header = reinterpret_cast<const fanotify_event_info_header*>(record);
        if (header->len == 0) {
          break;
        }
        if (header->info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
            at + sizeof(fanotify_event_info_pidfd) <= event->event_len) {
          pidfd = reinterpret_cast<const fanotify_event_info_pidfd*>(header)->pidfd;
        }
        at += header->len;
      }
      const UniqueFd pinned(pidfd);
      if (event->fd >= 0) {
        caught(event->fd, event->pid, pinned.get());
        ::close(event->fd);
      }
    }
  }
}

void NetworkBlocker::caught(int fd, std::int64_t pid, int pidfd) {
  struct stat st {};
  // Only a process that still runs is placed: its pid is still its own.
  if (!alive(pidfd) || ::fstat(fd, &st) != 0) {
    return;
  }
  // `apply` joins this thread while it holds the lock: give way to it (it
  // places every running process of the blocked programs itself).
  std::unique_lock lock(mutex_, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (stopping_) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    lock.try_lock();
  }
  for (auto& b : blocks_) {
    if (!b.Interpreter && b.Device == static_cast<std::uint64_t>(st.st_dev) &&
        b.Inode == static_cast<std::uint64_t>(st.st_ino)) {
      if (place(b, pid, Found::AtExec)) {
        if (!alive(pidfd)) {
          applog::error("network-block: pid {} ended while it was placed", pid);
        }
        ignore(persist(), "record the network blocks");
      }
      return;
    }
  }
}

Result NetworkBlocker::block(const Target& target) {
  constexpr std::string_view action = "block-network";
  const std::int64_t pid = target.pid;
  std::lock_guard lock(mutex_);
  // The executable the caller opened and checked, not the one the process
  // may run by now.
  const auto id = target.exeId;
  if (!id || target.exeLink.empty()) {
    return answer(false, action, pid, {}, "refused: cannot read the process's executable");
  }
  const std::string& path = target.exeLink;
  const bool cgroupV2 = o_.scopes ? std::filesystem::exists(o_.cgroupMount / "cgroup.controllers")
                                  : own_ != "\n" && validCgroupText(own_) &&
                                        std::filesystem::exists(o_.cgroupMount / own_ / "cgroup.procs");
  if (!cgroupV2) {
    return answer(false, action, pid, path, "network blocking needs cgroup v2 mounted at " + o_.cgroupMount.string());
  }
  const bool interpreter =
      o_.interpreters && rootOwned(target.exe.get()) && o_.interpreters->contains(*id);
  const std::string name = interpreter ? "bw-block-" + std::to_string(id->inode) + "-" + std::to_string(pid)
                                       : "bw-block-" + std::to_string(id->device) + "-" + std::to_string(id->inode);
  auto found = std::find_if(blocks_.begin(), blocks_.end(), [&](const BlockedProgram& b) {
    return !interpreter && !b.Interpreter && b.Device == id->device && b.Inode == id->inode;
  });
  const std::vector<BlockedProgram> before = blocks_;
  const bool fresh = found == blocks_.end();
  if (fresh) {
    // Where systemd places the processes, the cgroup is the scope's, known
    // once it is made.
    blocks_.push_back(BlockedProgram{.Path = path,
                                     .Device = id->device,
                                     .Inode = id->inode,
                                     .Interpreter = interpreter,
                                     .Cgroup = o_.scopes ? std::string() : own_.empty() ? name : own_ + "/" + name,
                                     .Scope = {},
                                     .Origins = {}});
    found = blocks_.end() - 1;
  }
  BlockedProgram& b = *found;
  const auto undo = [&](const std::string& why) {
    if (fresh && !b.Cgroup.empty()) {
      release(b);
      if (!o_.scopes) {
        ::rmdir((o_.cgroupMount / b.Cgroup).c_str());
      }
    }
    blocks_ = before;
    ignore(apply(), "restore the network blocks");
    return answer(false, action, pid, path, "network blocking failed: " + why);
  };
  if (!o_.scopes) {
    if (::mkdir((o_.cgroupMount / b.Cgroup).c_str(), 0755) != 0 && errno != EEXIST) {
      const int error = errno;
      blocks_ = before;
      return answer(false, action, pid, path, "network blocking failed: cannot make its cgroup: " + errnoText(error));
    }
    // The table first, so that a process placed below is cut at once.
    if (auto loaded = loadTable(); !loaded) {
      blocks_ = before;
      ::rmdir((o_.cgroupMount / b.Cgroup).c_str());
      return answer(false, action, pid, path, "network blocking failed: " + loaded.error().message());
    }
  }
  std::vector<std::int64_t> targets;
  if (interpreter) {
    targets = treeOf(o_.proc, pid);
  } else {
    targets.push_back(pid);  // first: a new scope is named after it
    for (const std::int64_t p : allPids(o_.proc)) {
      if (p != pid && idOf(procFile(o_.proc, p, "exe")) == id) {
        targets.push_back(p);
      }
    }
  }
  lastError_.clear();
  const std::vector<std::int64_t> moved = move(b, targets);
  int placed = 0;
  bool targetPlaced = false;
  for (const std::int64_t p : targets) {
    if (!b.Cgroup.empty() && cgroupOf(p) == b.Cgroup) {
      ++placed;
      targetPlaced = targetPlaced || p == pid;
    }
  }
  if (!targetPlaced) {
    return undo("cannot move the process: " + (lastError_.empty() ? std::string("not moved") : lastError_));
  }
  // A scope's cgroup exists only now: the table follows it.
  if (o_.scopes) {
    if (auto loaded = loadTable(); !loaded) {
      return undo(loaded.error().message());
    }
  }
  // Sockets made before the move keep their old cgroup: close them.
  for (const std::int64_t p : moved) {
    if (auto closed = destroySockets(socketInodes(o_.proc, p)); !closed) {
      applog::error("network-block: pid {}: {}", p, closed.error().message());
    }
  }
  if (!interpreter) {
    UniqueFd held(::dup(target.exe.get()));
    if (held.get() >= 0) {
      executables_.try_emplace(*id, std::move(held));
    }
  }
  if (auto applied = apply(); !applied) {
    return answer(false, action, pid, path, "network blocking failed: " + applied.error().message());
  }
  if (interpreter) {
    return answer(true, action, pid, path,
                  "network blocked for this process and its descendants only (" + path + " is a shell or interpreter)");
  }
  return answer(true, action, pid, path,
                "network blocked for " + path + " (" + std::to_string(placed) +
                    " running process(es), and processes started from it later)");
}

Result NetworkBlocker::unblock(const Target& target) {
  constexpr std::string_view action = "unblock-network";
  const std::int64_t pid = target.pid;
  std::lock_guard lock(mutex_);
  const std::string cgroup = cgroupOf(pid);
  const auto& id = target.exeId;
  auto found = std::find_if(blocks_.begin(), blocks_.end(), [&](const BlockedProgram& b) {
    return b.Cgroup == cgroup || b.Origins.contains(pid);
  });
  if (found == blocks_.end() && id) {
    found = std::find_if(blocks_.begin(), blocks_.end(), [&](const BlockedProgram& b) {
      return !b.Interpreter && b.Device == id->device && b.Inode == id->inode;
    });
  }
  if (found == blocks_.end()) {
    return answer(false, action, pid, {}, "the process's program is not blocked");
  }
  const BlockedProgram b = *found;
  release(b);
  blocks_.erase(found);
  auto applied = apply();
  // A scope of systemd's goes by itself with its last process (stopping it
  // would end the processes still in it).
  if (!o_.scopes) {
    ::rmdir((o_.cgroupMount / b.Cgroup).c_str());
  }
  if (!applied) {
    return answer(false, action, pid, b.Path, "network unblocking failed: " + applied.error().message());
  }
  return answer(true, action, pid, b.Path, "network unblocked for " + b.Path);
}

void NetworkBlocker::reapply() {
  std::lock_guard lock(mutex_);
  if (blocks_.empty()) {
    return;
  }
  for (auto& b : blocks_) {
    if (!o_.scopes) {
      ::mkdir((o_.cgroupMount / b.Cgroup).c_str(), 0755);
    }
  }
  // The table first: its cgroup ids are those of the folders as they are
  // now (a scope made below loads it again).
  if (auto loaded = loadTable(); !loaded) {
    applog::error("network-block: recorded blocks could not be applied again: {}", loaded.error().message());
    return;
  }
  for (auto& b : blocks_) {
    const std::map<std::int64_t, std::string> recorded = b.Origins;
    std::vector<std::int64_t> targets;
    for (const std::int64_t p : allPids(o_.proc)) {
      const auto id = idOf(procFile(o_.proc, p, "exe"));
      const bool same = id && id->device == b.Device && id->inode == b.Inode;
      // An interpreter's block holds only the processes it placed (and
      // their descendants, which the cgroup keeps by itself).
      if (same && (!b.Interpreter || recorded.contains(p))) {
        targets.push_back(p);
      }
    }
    b.Origins.clear();
    for (const std::int64_t p : targets) {
      const auto origin = recorded.find(p);
      if (place(b, p) && origin != recorded.end() && !origin->second.empty() && origin->second != b.Cgroup) {
        b.Origins[p] = origin->second;
      }
    }
  }
  if (auto applied = apply(); !applied) {
    applog::error("network-block: recorded blocks could not be applied again: {}", applied.error().message());
    return;
  }
  applog::info("network-block: {} recorded block(s) applied again", blocks_.size());
}

}  // namespace bw::enforce
