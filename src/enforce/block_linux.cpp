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
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "applog/applog.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "enforce/isolate_linux.h"
#include "enforce/placement_linux.h"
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

// systemd's unit names: letters, digits and ":-_.\\@".
bool validUnitName(std::string_view name) {
  return name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view(":-_.\\@").find(c) != std::string_view::npos;
         });
}

bool inBlock(const BlockedProgram& block, std::string_view cgroup) {
  if (cgroup.empty()) {
    return false;
  }
  return block.Cgroup == cgroup ||
         std::any_of(block.Scopes.begin(), block.Scopes.end(), [&](const BlockScope& s) { return s.Cgroup == cgroup; });
}

// The sockets made before the block that it does not cut, in words; "" when
// there are none.
std::string stillOpen(int raw, int ping) {
  std::string kinds;
  if (raw > 0) {
    kinds = std::to_string(raw) + " raw";
  }
  if (ping > 0) {
    kinds += (kinds.empty() ? "" : " and ") + std::to_string(ping) + " ping";
  }
  if (kinds.empty()) {
    return {};
  }
  return "not cut: " + kinds + " socket(s) opened before the block stay open (the kernel cannot close them)";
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
  // A raw socket's own protocol (the raw handler finds the socket by it).
  std::uint8_t rawProtocol = 0;
  std::uint64_t inode = 0;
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
  // (For raw sockets: every protocol.)
  request.body.pad = protocol == IPPROTO_RAW ? IPPROTO_RAW : 0;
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
        // A protocol the kernel has no dump for (raw diag not built) ends
        // at once, with ENOENT: nothing of it can be closed.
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
        // A raw socket's source "port" is its protocol.
        const auto raw = static_cast<std::uint8_t>(protocol == IPPROTO_RAW ? ntohs(message->id.idiag_sport) : 0);
        out.push_back(Found{family, protocol, raw, message->idiag_inode, message->id});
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
    if (!b.Cgroup.empty()) {
      line["cgroup"] = b.Cgroup;
    }
    if (!b.Scopes.empty()) {
      json::Record scopes = json::Record::array();
      for (const auto& scope : b.Scopes) {
        scopes.push_back(json::Record{{"unit", scope.Unit}, {"scope", scope.Name}, {"cgroup", scope.Cgroup}});
      }
      line["scopes"] = std::move(scopes);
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
    // A record of an earlier version names one scope per block ("scope",
    // with its cgroup in "cgroup").
    std::string oneScope;
    json::Decoder in(*parsed, "network block");
    in.field("path", b.Path)
        .field("device", device)
        .field("inode", inode)
        .field("interpreter", b.Interpreter)
        .field("cgroup", b.Cgroup)
        .field("scope", oneScope)
        .objects("scopes", b.Scopes,
                 [](json::Decoder& d, BlockScope& s) {
                   d.field("unit", s.Unit).field("scope", s.Name).field("cgroup", s.Cgroup);
                 })
        .objects("pids", placed, [](json::Decoder& d, Placed& p) { d.field("pid", p.pid).field("origin", p.origin); });
    if (!oneScope.empty() && b.Scopes.empty()) {
      b.Scopes.push_back(BlockScope{.Unit = {}, .Name = oneScope, .Cgroup = b.Cgroup});
      b.Cgroup.clear();
    }
    const bool scopesValid = std::all_of(b.Scopes.begin(), b.Scopes.end(), [](const BlockScope& s) {
      return validScopeName(s.Name) && !s.Cgroup.empty() && validCgroupText(s.Cgroup) && validUnitName(s.Unit);
    });
    if (!in.ok() || b.Path.empty() || (b.Cgroup.empty() && b.Scopes.empty()) || !validCgroupText(b.Cgroup) ||
        !scopesValid || (!oneScope.empty() && !validScopeName(oneScope))) {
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

std::vector<std::string> cgroupsOf(const BlockedProgram& block) {
  std::vector<std::string> out;
  if (!block.Cgroup.empty()) {
    out.push_back(block.Cgroup);
  }
  for (const auto& scope : block.Scopes) {
    out.push_back(scope.Cgroup);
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
    for (const std::string& cgroup : cgroupsOf(b)) {
      const std::string match = "socket cgroupv2 level " + std::to_string(levelOf(cgroup)) + " \"" + cgroup + "\"";
      output += "    " + match + " meta l4proto tcp reject with tcp reset\n";
      output += "    " + match + " reject\n";
      input += "    " + match + " drop\n";
    }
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

bw::Result<std::set<std::uint64_t>> destroySockets(const std::set<std::uint64_t>& inodes) {
  std::set<std::uint64_t> closed;
  if (inodes.empty()) {
    return closed;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return fail("sock_diag: " + errnoText(errno));
  }
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<Found> found;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_RAW}) {
      if (auto dumped = dump(fd, family, protocol, inodes, found); !dumped) {
        ::close(fd);
        return std::unexpected(dumped.error());
      }
    }
  }
  std::string firstError;
  for (const auto& f : found) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DESTROY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 2;
    request.body.sdiag_family = f.family;
    request.body.sdiag_protocol = f.protocol;
    request.body.pad = f.rawProtocol;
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
    closed.insert(f.inode);
  }
  ::close(fd);
  if (closed.empty() && !firstError.empty()) {
    return fail("sock_diag destroy: " + firstError);
  }
  return closed;
}

std::set<std::uint64_t> parseProcNetInodes(std::string_view table) {
  std::set<std::uint64_t> out;
  bool heading = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (std::exchange(heading, false)) {
      continue;
    }
    const auto fields = splitFields(line);
    std::uint64_t inode = 0;
    if (fields.size() > 9) {
      const auto [at, error] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
      if (error == std::errc() && at == fields[9].data() + fields[9].size() && inode != 0) {
        out.insert(inode);
      }
    }
  }
  return out;
}

namespace {

// What a process's sockets are (family, type, protocol), by inode, as their
// descriptors say: each is duplicated for a moment with pidfd_getfd, which
// needs the right to trace the process. Nothing when that is refused.
struct SocketKind {
  int family = 0;
  int type = 0;
  int protocol = 0;
};
std::optional<std::map<std::uint64_t, SocketKind>> socketKinds(const std::filesystem::path& proc, std::int64_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
  if (pidfd < 0) {
    return std::nullopt;
  }
  std::map<std::uint64_t, SocketKind> out;
  bool refused = false;
  const auto folder = procFile(proc, pid, "fd");
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
      if (n <= 0 || !std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:[")) {
        continue;
      }
      const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0U));
      if (copy < 0) {
        refused = refused || errno == EPERM;
        continue;
      }
      struct stat st {};
      SocketKind kind;
      socklen_t length = sizeof(int);
      if (::fstat(copy, &st) == 0 && ::getsockopt(copy, SOL_SOCKET, SO_DOMAIN, &kind.family, &length) == 0 &&
          ::getsockopt(copy, SOL_SOCKET, SO_TYPE, &kind.type, &length) == 0 &&
          ::getsockopt(copy, SOL_SOCKET, SO_PROTOCOL, &kind.protocol, &length) == 0) {
        out[static_cast<std::uint64_t>(st.st_ino)] = kind;
      }
      ::close(copy);
    }
    ::closedir(dir);
  }
  ::close(pidfd);
  if (refused) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

SocketSweep closeSockets(const std::filesystem::path& proc, std::int64_t pid) {
  SocketSweep out;
  const auto inodes = socketInodes(proc, pid);
  if (inodes.empty()) {
    return out;
  }
  std::set<std::uint64_t> left = inodes;
  if (auto closed = destroySockets(inodes)) {
    out.closed = static_cast<int>(closed->size());
    for (const auto inode : *closed) {
      left.erase(inode);
    }
  } else {
    out.error = closed.error().message();
  }
  // What stays usable of the kinds no rule can reach: ping sockets, which
  // sock_diag cannot destroy, and raw ones, which its destroy (where the
  // kernel has it) only hands an error, leaving them open; packet sockets
  // count as raw (their frames pass no inet hook at all). Asked of the
  // sockets themselves; without the right to, the process's own network
  // namespace lists the raw and ping sockets that are bound.
  if (const auto kinds = socketKinds(proc, pid)) {
    for (const auto& [inode, kind] : *kinds) {
      const bool inet = kind.family == AF_INET || kind.family == AF_INET6;
      if ((inet && kind.type == SOCK_RAW) || kind.family == AF_PACKET) {
        ++out.raw;
      } else if (inet && kind.type == SOCK_DGRAM &&
                 (kind.protocol == IPPROTO_ICMP || kind.protocol == IPPROTO_ICMPV6) && left.contains(inode)) {
        ++out.ping;
      }
    }
    return out;
  }
  const auto count = [&](std::initializer_list<const char*> tables, const std::set<std::uint64_t>& among) {
    int n = 0;
    for (const char* table : tables) {
      if (auto text = readFile(proc / std::to_string(pid) / "net" / table, 4 * 1024 * 1024)) {
        for (const auto inode : parseProcNetInodes(*text)) {
          n += among.contains(inode) ? 1 : 0;
        }
      }
    }
    return n;
  };
  out.raw = count({"raw", "raw6"}, inodes);
  out.ping = count({"icmp", "icmp6"}, left);
  return out;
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
  const auto exists = [&](const std::string& cgroup) {
    return !cgroup.empty() && std::filesystem::exists(o_.cgroupMount / cgroup / "cgroup.procs");
  };
  std::vector<BlockedProgram> live;
  for (auto b : blocks_) {
    std::erase_if(b.Scopes, [&](const BlockScope& scope) { return !exists(scope.Cgroup); });
    if (!exists(b.Cgroup)) {
      b.Cgroup.clear();
    }
    if (!b.Cgroup.empty() || !b.Scopes.empty()) {
      live.push_back(std::move(b));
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
  if (inBlock(block, cgroupOf(pid))) {
    return true;  // already there
  }
  const std::vector<std::string> cgroups = cgroupsOf(block);
  const auto moved = move(block, {pid}, found);
  if (moved.empty()) {
    return false;
  }
  // A new scope is a new cgroup: the table must know it before the
  // sockets go.
  if (cgroupsOf(block) != cgroups) {
    if (auto loaded = loadTable(); !loaded) {
      applog::error("network-block: {}", loaded.error().message());
    }
  }
  // Sockets made before the move keep their old cgroup: close them.
  const SocketSweep swept = closeSockets(o_.proc, pid);
  if (!swept.error.empty()) {
    applog::error("network-block: pid {}: {}", pid, swept.error);
  }
  if (const std::string open = stillOpen(swept.raw, swept.ping); !open.empty()) {
    applog::error("network-block: pid {}: {}", pid, open);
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
  // One scope per unit the processes came from, part of that unit only: a
  // unit's stop (a user's logout ending their user manager, say) ends its
  // own processes and no one else's.
  std::map<std::int64_t, std::string> origins;
  std::vector<std::pair<UnitPlace, std::vector<std::int64_t>>> byUnit;
  for (const std::int64_t pid : pids) {
    if (leftAlone(pid, found)) {
      continue;
    }
    std::string origin = cgroupOf(pid);
    if (inBlock(block, origin)) {
      continue;
    }
    // A cgroup no unit claims gets a scope of its own, part of nothing.
    const UnitPlace place = o_.scopes->unitOf(origin).value_or(UnitPlace{});
    auto group = std::find_if(byUnit.begin(), byUnit.end(), [&](const auto& g) { return g.first.unit == place.unit; });
    if (group == byUnit.end()) {
      byUnit.emplace_back(place, std::vector<std::int64_t>{});
      group = byUnit.end() - 1;
    }
    group->second.push_back(pid);
    origins[pid] = std::move(origin);
  }
  std::vector<std::int64_t> moved;
  for (const auto& [place, asked] : byUnit) {
    const auto into = moveIntoUnitScope(block, place, asked, origins);
    moved.insert(moved.end(), into.begin(), into.end());
  }
  return moved;
}

std::vector<std::int64_t> NetworkBlocker::moveIntoUnitScope(BlockedProgram& block, const UnitPlace& place,
                                                            const std::vector<std::int64_t>& asked,
                                                            const std::map<std::int64_t, std::string>& origins) {
  // Into the unit's scope while it lives; otherwise (the unit's first
  // process, or its scope went with its last one) into a new one.
  std::string cgroup;
  const auto live = std::find_if(block.Scopes.begin(), block.Scopes.end(), [&](const BlockScope& s) {
    return s.Unit == place.unit && std::filesystem::exists(o_.cgroupMount / s.Cgroup / "cgroup.procs");
  });
  std::string scope;
  if (live != block.Scopes.end()) {
    scope = live->Name;
    if (auto done = o_.scopes->attach(live->Name, "", asked)) {
      cgroup = live->Cgroup;
    } else {
      applog::error("network-block: {}", done.error().message());
    }
  }
  if (cgroup.empty()) {
    scope = scopeName(block.Interpreter, block.Device, block.Inode, asked.front());
    // In the slice of the unit, so that the limits of that slice keep
    // applying, and part of the unit, so that stopping it still stops them
    // (systemd hands processes back only to a delegated unit, so after an
    // unblock they may stay in the scope).
    const std::string partOf = place.unit.ends_with(".slice") ? std::string() : place.unit;
    const std::string description = "Network block of a program (device " + std::to_string(block.Device) +
                                    ", inode " + std::to_string(block.Inode) + ")";
    auto made = o_.scopes->start(scope, place.slice, description, asked, partOf, o_.placeWait);
    if (!made) {
      lastError_ = made.error().message();
      return {};
    }
    // Only the path systemd reports names the scope, and only one that no
    // user may move processes out of holds them.
    if (!validCgroupText(*made)) {
      lastError_ = "systemd placed them in an unusable cgroup name";
      return {};
    }
    if (auto held = heldByRoot(o_.cgroupMount, *made, ::geteuid()); !held) {
      lastError_ = held.error().message();
      return {};
    }
    cgroup = *made;
    std::erase_if(block.Scopes, [&](const BlockScope& s) {
      return s.Unit == place.unit && !std::filesystem::exists(o_.cgroupMount / s.Cgroup / "cgroup.procs");
    });
    block.Scopes.push_back(BlockScope{.Unit = place.unit, .Name = scope, .Cgroup = cgroup});
  }
  // systemd has moved them once its job is done (or its attach answered);
  // each is confirmed in exactly that cgroup, or gone.
  std::vector<std::int64_t> moved;
  std::set<std::int64_t> waiting(asked.begin(), asked.end());
  const auto deadline = std::chrono::steady_clock::now() + o_.placeWait;
  while (!waiting.empty()) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (cgroupOf(*it) == cgroup) {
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
  for (const std::int64_t pid : moved) {
    block.Origins[pid] = origins.at(pid);
  }
  return moved;
}

void NetworkBlocker::release(const BlockedProgram& b) {
  // Each goes back where it came from, or where the process it was born of
  // came from. Without such a place (or when it is no longer a cgroup of
  // root's or of the process's own user), one placed by the agent goes to
  // the agent's own cgroup, and one placed by systemd stays in its scope,
  // which no rule matches any more and which ends with its own unit.
  const std::string fallback = o_.scopes ? std::string() : own_;
  const auto ownerOf = [&](const std::string& cgroup) { return cgroupOwner(o_.cgroupMount, cgroup); };
  for (const std::string& cgroup : cgroupsOf(b)) {
    auto procs = readFile(o_.cgroupMount / cgroup / "cgroup.procs");
    if (!procs) {
      continue;
    }
    std::vector<Resident> residents;
    for (const auto field : splitFields(*procs)) {
      const std::int64_t p = std::atoll(std::string(field).c_str());
      auto status = readFile(procFile(o_.proc, p, "status"), 64 * 1024);
      if (auto users = status ? parseStatusUsers(*status) : std::nullopt) {
        residents.push_back(Resident{.pid = p, .users = *users});
      }
    }
    std::map<std::string, std::vector<std::int64_t>> byHome;
    std::size_t homeless = 0;
    for (const auto& [p, home] : homesOf(residents, b.Origins, ownerOf, fallback)) {
      if (home.empty() || home == cgroup) {
        ++homeless;
      } else {
        byHome[home].push_back(p);
      }
    }
    if (homeless > 0) {
      applog::info("network-block: {} process(es) stay in /{}: no cgroup of root's or of their own user's to go back to",
                   homeless, cgroup);
    }
    for (const auto& [to, pids] : byHome) {
      if (o_.scopes) {
        // Through systemd, to the unit whose cgroup it was. systemd takes
        // them back only into a delegated unit (a user manager, a
        // container); from any other unit, or one that is gone, they stay
        // in the scope.
        auto place = o_.scopes->unitOf(to);
        auto back = place ? o_.scopes->attach(place->unit, place->subcgroup, pids)
                          : bw::Result<void>(std::unexpected(place.error()));
        if (!back) {
          applog::info("network-block: {} process(es) stay in /{}: {}", pids.size(), cgroup, back.error().message());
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
    // Where systemd places the processes, the cgroups are the scopes',
    // known once they are made.
    blocks_.push_back(BlockedProgram{.Path = path,
                                     .Device = id->device,
                                     .Inode = id->inode,
                                     .Interpreter = interpreter,
                                     .Cgroup = o_.scopes ? std::string() : own_.empty() ? name : own_ + "/" + name,
                                     .Scopes = {},
                                     .Origins = {}});
    found = blocks_.end() - 1;
  }
  BlockedProgram& b = *found;
  const auto undo = [&](const std::string& why) {
    if (fresh && !cgroupsOf(b).empty()) {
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
    const bool made = ::mkdir((o_.cgroupMount / b.Cgroup).c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
      const int error = errno;
      blocks_ = before;
      return answer(false, action, pid, path, "network blocking failed: cannot make its cgroup: " + errnoText(error));
    }
    // A cgroup a user could move the processes out of (one they made first,
    // or one below a cgroup delegated to them) holds nothing.
    if (auto held = heldByRoot(o_.cgroupMount, b.Cgroup, ::geteuid()); !held) {
      if (made && fresh) {
        ::rmdir((o_.cgroupMount / b.Cgroup).c_str());
      }
      blocks_ = before;
      return answer(false, action, pid, path, "network blocking failed: " + held.error().message());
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
    if (inBlock(b, cgroupOf(p))) {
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
  int raw = 0;
  int ping = 0;
  for (const std::int64_t p : moved) {
    const SocketSweep swept = closeSockets(o_.proc, p);
    if (!swept.error.empty()) {
      applog::error("network-block: pid {}: {}", p, swept.error);
    }
    raw += swept.raw;
    ping += swept.ping;
  }
  if (!interpreter) {
    UniqueFd held(::dup(target.exe.get()));
    if (held.get() >= 0) {
      executables_.try_emplace(*id, std::move(held));
    }
  }
  const std::string open = stillOpen(raw, ping);
  if (auto applied = apply(); !applied) {
    return answer(false, action, pid, path, "network blocking failed: " + applied.error().message());
  }
  if (interpreter) {
    return answer(true, action, pid, path,
                  "network blocked for this process and its descendants only (" + path + " is a shell or interpreter)" +
                      (open.empty() ? "" : "; " + open));
  }
  return answer(true, action, pid, path,
                "network blocked for " + path + " (" + std::to_string(placed) +
                    " running process(es), and processes started from it later)" + (open.empty() ? "" : "; " + open));
}

Result NetworkBlocker::unblock(const Target& target) {
  constexpr std::string_view action = "unblock-network";
  const std::int64_t pid = target.pid;
  std::lock_guard lock(mutex_);
  const std::string cgroup = cgroupOf(pid);
  const auto& id = target.exeId;
  auto found = std::find_if(blocks_.begin(), blocks_.end(), [&](const BlockedProgram& b) {
    return inBlock(b, cgroup) || b.Origins.contains(pid);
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
    if (!o_.scopes && !b.Cgroup.empty()) {
      ::mkdir((o_.cgroupMount / b.Cgroup).c_str(), 0755);
      if (auto held = heldByRoot(o_.cgroupMount, b.Cgroup, ::geteuid()); !held) {
        applog::error("network-block: {}: {}", b.Path, held.error().message());
      }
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
      if (place(b, p) && origin != recorded.end() && !origin->second.empty() && !inBlock(b, origin->second)) {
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
