/*
 * Parses the text of kernel files under /proc and of /etc files into the structs of procfs.h,
 * without doing any I/O. Most parsers walk the text with eachLine, cut each line into fields, and
 * convert fields with number or decimal, which accept a field only when all of it is a number.
 * Parsers that return a Result fail when a required line or field is missing. Those that return a
 * list skip any line they cannot read. The two socket-line parsers write into a Socket owned by
 * the caller, so a table scan can reuse one record's string storage for every line.
 */
#include "collect/procfs.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/netaddr.h"
#include "core/text.h"

namespace bw::collect {
namespace {

// Default separator for leadingFields. A line break is not a separator, which suits text already
// cut into lines. The Unix socket table passes isAsciiSpace instead.
bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first parts.size() fields of `line`, separated by characters for which
// `separator` holds; returns how many were found.
template <std::size_t N>
std::size_t leadingFields(std::string_view line, std::array<std::string_view, N>& parts,
                          bool (*separator)(char) = isBlankOrTab) {
  std::size_t count = 0;
  std::size_t pos = 0;
  // Stops after N fields or when no further field starts, so trailing separators never give an
  // empty field. Text past the N-th field is never scanned, which keeps long table lines cheap.
  while (count < N) {
    while (pos < line.size() && separator(line[pos])) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < line.size() && !separator(line[pos])) {
      ++pos;
    }
    if (pos == start) {
      break;
    }
    parts[count++] = line.substr(start, pos - start);
  }
  return count;
}

// Calls `fn(line)` for every line (without its line break).
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  // A final line without a line break is still passed. Text ending in '\n' gives no empty last
  // line because the loop ends on empty text. An empty line in the middle, as in "a\n\nb", is
  // passed as an empty view.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    fn(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

template <class T>
bool number(std::string_view text, T& out, int base = 10) {
  // A field counts only when all of it converts in `base`, so "12kB" and "" fail rather than
  // giving 12 or 0. A value too large for T fails through from_chars's error code.
  if (text.empty()) {
    return false;
  }
  const auto* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, out, base);
  return result.ec == std::errc() && result.ptr == end;
}

// Same whole-field rule as number, for values such as load averages and MHz.
bool decimal(std::string_view text, double& out) {
  if (text.empty()) {
    return false;
  }
  const auto* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, out);
  return result.ec == std::errc() && result.ptr == end;
}

// "Key:   value" lines: the value of `key`, trimmed.
bool keyValue(std::string_view line, std::string_view key, std::string_view& value) {
  // After the key, whatever trimSpace removes may come before the colon, so "processor\t: 0"
  // matches. A key that is only a prefix, as "Uid" against a line "Uidx: 5", is rejected because
  // the next character is not ':'.
  if (!line.starts_with(key)) {
    return false;
  }
  auto rest = line.substr(key.size());
  rest = trimSpace(rest);
  if (rest.empty() || rest[0] != ':') {
    return false;
  }
  value = trimSpace(rest.substr(1));
  return true;
}

// "octal escapes" of the mount table: "\040" for a blank and so on.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    // A backslash with at least three characters after it, all octal digits and worth at most 255,
    // becomes one byte: "\040" is 32, a blank. Any other backslash is copied as it stands.
    if (text[i] == '\\' && text.size() - i > 3 && number(text.substr(i + 1, 3), value, 8) &&
        value < 256) {
      out.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// `code` is the hex "st" column already converted. Code 0 and codes past the table give "", so an
// unexpected state never indexes out of range.
const char* tcpState(unsigned code) {
  static constexpr std::array<const char*, 12> kNames = {
      "",         "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2",
      "TIME_WAIT", "CLOSE",      "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  return code < kNames.size() ? kNames[code] : "";
}

// "0100007F:0035" (IPv4) or 32 hex digits (IPv6), each 32-bit word in the
// kernel's byte order.
bool hexAddress(std::string_view text, bool ipv6, std::string& addr, std::uint32_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const auto hex = text.substr(0, colon);
  // The port is the hex text after the colon. The address part must be exactly 8 digits for IPv4
  // or 32 for IPv6.
  if (!number(text.substr(colon + 1), port, 16) || hex.size() != (ipv6 ? 32U : 8U)) {
    return false;
  }
  std::array<unsigned char, 16> bytes{};
  // Each 8-digit group is parsed as one 32-bit number and copied in host byte order, which
  // reproduces the bytes the kernel printed from its own memory. This takes one pass for IPv4 and
  // four for IPv6.
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    if (!number(hex.substr(word * 8, 8), value, 16)) {
      return false;
    }
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  // An IPv4 peer of a dual-stack socket (::ffff:a.b.c.d) is written as the
  // IPv4 address it is, so that it reads as IPv4 and 127.x as loopback.
  const bool mapped = ipv6 && mappedIPv4(std::span<const std::uint8_t, 16>(bytes.data(), 16)).has_value();
  char buffer[INET6_ADDRSTRLEN] = {};
  // For a mapped address, only the last four bytes (offset 12) go to inet_ntop as AF_INET. A plain
  // IPv4 table uses AF_INET on bytes 0 to 3.
  if (::inet_ntop(ipv6 && !mapped ? AF_INET6 : AF_INET, bytes.data() + (mapped ? 12 : 0), buffer, sizeof buffer) ==
      nullptr) {
    return false;
  }
  addr = buffer;
  return true;
}

}  // namespace

Result<VirtualMemory> parseMeminfo(std::string_view text) {
  std::uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  bool haveTotal = false, haveAvailable = false;
  eachLine(text, [&](std::string_view line) {
    const auto parts = splitFields(line);
    if (parts.size() < 2) {
      return;
    }
    std::uint64_t kib = 0;
    if (!number(parts[1], kib)) {
      return;
    }
    // Values are in kB. A line without a whole-number second field is ignored, so an odd line
    // cannot stop the parse.
    const auto bytes = kib * 1024;
    if (parts[0] == "MemTotal:") {
      total = bytes;
      haveTotal = true;
    } else if (parts[0] == "MemAvailable:") {
      available = bytes;
      haveAvailable = true;
    } else if (parts[0] == "MemFree:") {
      free = bytes;
    } else if (parts[0] == "Buffers:") {
      buffers = bytes;
    } else if (parts[0] == "Cached:") {
      cached = bytes;
    }
  });
  // A zero MemTotal is refused as well, since usedPercent divides by it.
  if (!haveTotal || total == 0) {
    return fail("meminfo: no MemTotal");
  }
  VirtualMemory memory;
  memory.total = total;
  // Kernels before 3.14 have no estimate; free plus caches comes closest.
  memory.available = std::min(total, haveAvailable ? available : free + buffers + cached);
  memory.used = total - memory.available;
  memory.usedPercent = static_cast<double>(memory.used) / static_cast<double>(total) * 100;
  return memory;
}

Result<SwapMemory> parseSwap(std::string_view meminfo) {
  SwapMemory swap;
  bool haveTotal = false, haveFree = false;
  eachLine(meminfo, [&](std::string_view line) {
    const auto parts = splitFields(line);
    std::uint64_t kib = 0;
    if (parts.size() < 2 || !number(parts[1], kib)) {
      return;
    }
    if (parts[0] == "SwapTotal:") {
      swap.total = kib * 1024;
      haveTotal = true;
    } else if (parts[0] == "SwapFree:") {
      swap.free = kib * 1024;
      haveFree = true;
    }
  });
  // Both lines must be present; each must carry a whole number of kB.
  if (!haveTotal || !haveFree) {
    return fail("meminfo: no SwapTotal or SwapFree");
  }
  // Keeps free no greater than total, so total - free cannot wrap.
  swap.free = std::min(swap.free, swap.total);
  return swap;
}

Result<LoadAverage> parseLoadAverage(std::string_view text) {
  const auto parts = splitFields(trimSpace(text));
  LoadAverage load;
  // Only the 1, 5 and 15 minute averages are read. The fields after them are ignored, and fewer
  // than three or a non-number fails.
  if (parts.size() < 3 || !decimal(parts[0], load.one) || !decimal(parts[1], load.five) ||
      !decimal(parts[2], load.fifteen)) {
    return fail("loadavg: malformed");
  }
  return load;
}

std::vector<CpuInfo> parseCpuInfo(std::string_view text) {
  std::vector<CpuInfo> cpus;
  eachLine(text, [&](std::string_view line) {
    std::string_view value;
    if (keyValue(line, "processor", value)) {
      cpus.emplace_back();
    } else if (cpus.empty()) {
      return;
    } else if (keyValue(line, "model name", value)) {
      cpus.back().model = std::string(value);
    } else if (keyValue(line, "cpu MHz", value)) {
      double mhz = 0;
      // A MHz value that is not a plain number leaves mhz at 0.
      if (decimal(value, mhz)) {
        cpus.back().mhz = mhz;
      }
    }
  });
  return cpus;
}

Result<CpuTimes> parseCpuTimes(std::string_view stat) {
  Result<CpuTimes> found = fail("stat: no cpu line");
  eachLine(stat, [&](std::string_view line) {
    // Only the first aggregate line counts. Per-core lines such as "cpu0" lack the blank after
    // "cpu" and never match.
    if (found || !line.starts_with("cpu ")) {
      return;
    }
    const auto parts = splitFields(line);
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (parts.size() < 5) {
      return;
    }
    CpuTimes times;
    // At most the eight fields up to steal are summed, so any later fields enter neither sum.
    // Example: "cpu 10 0 5 80 5 0 0 0" gives total 100 and busy 15.
    for (std::size_t i = 1; i < parts.size() && i <= 8; ++i) {
      std::uint64_t value = 0;
      // One malformed field drops the whole line, so a partial sum is never stored.
      if (!number(parts[i], value)) {
        return;
      }
      times.total += value;
      if (i != 4 && i != 5) {  // idle and iowait are not busy time
        times.busy += value;
      }
    }
    found = times;
  });
  return found;
}

Result<std::int64_t> parseBootTime(std::string_view stat) {
  Result<std::int64_t> found = fail("stat: no btime line");
  eachLine(stat, [&](std::string_view line) {
    const auto parts = splitFields(line);
    std::int64_t value = 0;
    // The first "btime" line holding exactly one positive number wins; its value is seconds since
    // the Unix epoch.
    if (!found && parts.size() == 2 && parts[0] == "btime" && number(parts[1], value) && value > 0) {
      found = value;
    }
  });
  return found;
}

Result<double> parseUptime(std::string_view text) {
  const auto parts = splitFields(trimSpace(text));
  double seconds = 0;
  // Only the first field, seconds since boot, is read. A negative or non-numeric value fails.
  if (parts.empty() || !decimal(parts[0], seconds) || seconds < 0) {
    return fail("uptime: malformed");
  }
  return seconds;
}

std::string parseOsReleaseValue(std::string_view text, std::string_view key) {
  std::string found;
  eachLine(text, [&](std::string_view line) {
    line = trimSpace(line);
    // The key must be followed directly by '=', so key "ID" does not match "ID_LIKE=debian". The
    // first match wins, and lines are trimmed before the test.
    if (!found.empty() || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
      return;
    }
    auto value = line.substr(key.size() + 1);
    // Matching quotes at both ends are stripped, so "\"22.04\"" becomes 22.04. A value with only
    // one quote stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  });
  return found;
}

std::vector<std::string> parseDeviceFilesystems(std::string_view text) {
  std::vector<std::string> types;
  eachLine(text, [&](std::string_view line) {
    const auto parts = splitFields(line);
    // Lines of that file are "nodev" plus a name, or only a name after a tab. Only one-field
    // lines, types backed by a device, are kept.
    if (parts.size() == 1) {
      types.emplace_back(parts[0]);
    }
  });
  return types;
}

std::vector<Mount> parseMounts(std::string_view text) {
  std::vector<Mount> mounts;
  eachLine(text, [&](std::string_view line) {
    const auto parts = splitFields(line);
    // Fields are device, mount point, type and more. Lines with fewer than three are skipped, and
    // only the two paths are unescaped.
    if (parts.size() < 3) {
      return;
    }
    mounts.push_back(Mount{unescapeMountPath(parts[0]), unescapeMountPath(parts[1]), std::string(parts[2])});
  });
  return mounts;
}

Result<NetCounters> parseNetDev(std::string_view text) {
  NetCounters sum;
  bool any = false;
  eachLine(text, [&](std::string_view line) {
    // The interface name ends at the first colon, so a counter written right after it still splits
    // off.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return;  // the two heading lines
    }
    const auto parts = splitFields(line.substr(colon + 1));
    std::uint64_t received = 0, sent = 0;
    // After the colon, field 0 is received bytes and field 8 sent bytes. Every interface with a
    // readable line, loopback included, is added.
    if (parts.size() < 9 || !number(parts[0], received) || !number(parts[8], sent)) {
      return;
    }
    sum.received += received;
    sum.sent += sent;
    any = true;
  });
  // A file holding only the heading lines fails rather than reporting zero traffic.
  if (!any) {
    return fail("net/dev: no interfaces");
  }
  return sum;
}

std::vector<InterfaceCounters> parseNetDevInterfaces(std::string_view text) {
  // "  eth0: rxBytes rxPackets errs drop fifo frame compressed multicast
  //   txBytes txPackets ..."
  std::vector<InterfaceCounters> out;
  eachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return;  // the two heading lines
    }
    const auto name = trimSpace(line.substr(0, colon));
    const auto parts = splitFields(line.substr(colon + 1));
    InterfaceCounters counters;
    // Packets are fields 1 and 9, so ten fields are needed, one more than parseNetDev asks for.
    if (name.empty() || parts.size() < 10 || !number(parts[0], counters.receivedBytes) ||
        !number(parts[1], counters.receivedPackets) || !number(parts[8], counters.sentBytes) ||
        !number(parts[9], counters.sentPackets)) {
      return;
    }
    counters.name = std::string(name);
    out.push_back(std::move(counters));
  });
  return out;
}

Result<ProcStat> parseProcStat(std::string_view text) {
  // "pid (comm) state ppid ..."; the name may hold blanks and parentheses,
  // so it ends at the last ')'.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail("stat: malformed");
  }
  ProcStat stat;
  // comm is everything between the first '(' and the last ')', so a name such as "a) (b" survives
  // whole.
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  const auto parts = splitFields(trimSpace(text.substr(close + 1)));
  // parts[0] is field 3 (state): field n is parts[n - 3].
  if (parts.size() < 22 || !number(parts[11], stat.utimeTicks) || !number(parts[12], stat.stimeTicks) ||
      !number(parts[17], stat.threads) || !number(parts[19], stat.startTicks) || !number(parts[21], stat.rssPages)) {
    return fail("stat: malformed");
  }
  return stat;
}

Result<std::uint32_t> parseRealUid(std::string_view status) {
  Result<std::uint32_t> found = fail("status: no Uid line");
  eachLine(status, [&](std::string_view line) {
    std::string_view value;
    if (found || !keyValue(line, "Uid", value)) {
      return;
    }
    // The Uid line lists real, effective, saved and file-system uids; the first is the real one.
    // The first Uid line that parses wins.
    const auto parts = splitFields(value);
    std::uint32_t uid = 0;
    if (!parts.empty() && number(parts[0], uid)) {
      found = uid;
    }
  });
  return found;
}

Result<IoCounters> parseIo(std::string_view text) {
  IoCounters io;
  bool haveRead = false, haveWrite = false;
  eachLine(text, [&](std::string_view line) {
    std::string_view value;
    // Only rchar and wchar are read; both must appear with whole numbers or the parse fails.
    if (keyValue(line, "rchar", value)) {
      haveRead = number(value, io.readBytes);
    } else if (keyValue(line, "wchar", value)) {
      haveWrite = number(value, io.writeBytes);
    }
  });
  if (!haveRead || !haveWrite) {
    return fail("io: malformed");
  }
  return io;
}

std::map<std::uint32_t, std::string> parsePasswd(std::string_view text) {
  std::map<std::uint32_t, std::string> users;
  eachLine(text, [&](std::string_view line) {
    const auto parts = split(line, ':');
    std::uint32_t uid = 0;
    // Fields are name:password:uid:..., so parts[2] is the uid. Lines with too few fields, an
    // empty name or a non-numeric uid are skipped. emplace keeps the first name of a repeated uid.
    if (parts.size() < 3 || parts[0].empty() || !number(parts[2], uid)) {
      return;
    }
    users.emplace(uid, std::string(parts[0]));
  });
  return users;
}

std::string processName(std::string_view comm, std::string_view cmdline) {
  // A name shorter than 15 characters was not cut and is returned unchanged.
  if (comm.size() < 15) {
    return std::string(comm);
  }
  // The first NUL-separated argument, then its base name. Example: comm "systemd-journal" with
  // command line "/usr/lib/systemd/systemd-journald" gives "systemd-journald".
  auto first = cmdline.substr(0, cmdline.find('\0'));
  // Some programs rewrite their command line as one blank-separated text.
  first = first.substr(0, first.find(' '));
  const auto slash = first.rfind('/');
  const auto base = slash == std::string_view::npos ? first : first.substr(slash + 1);
  // When the base name does not begin with comm, for an empty or rewritten command line, comm is
  // kept.
  return std::string(base.starts_with(comm) ? base : comm);
}

bool parseInetSocketLine(std::string_view line, int type, bool ipv6, Socket& out) {
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...; the
  // tables can be long, so only the first ten fields are cut out.
  std::array<std::string_view, 10> parts;
  // The heading line also has at least ten fields, so it is recognised by its "sl" word. Fewer
  // than ten fields means a cut-off line.
  if (leadingFields(line, parts) < parts.size() || parts[0] == "sl") {
    return false;
  }
  unsigned state = 0;
  if (!hexAddress(parts[1], ipv6, out.localAddr, out.localPort) ||
      !hexAddress(parts[2], ipv6, out.remoteAddr, out.remotePort) || !number(parts[3], state, 16) ||
      !number(parts[9], out.inode)) {
    return false;
  }
  out.type = type;
  // Only TCP has states; UDP sockets get "NONE".
  out.state = type == 1 ? tcpState(state) : "NONE";
  // pid starts at 0; scanSockets fills it from the descriptor walk.
  out.pid = 0;
  return true;
}

bool parseUnixSocketLine(std::string_view line, Socket& out) {
  // Num RefCount Protocol Flags Type St Inode [Path]
  std::array<std::string_view, 8> parts;
  const auto count = leadingFields(line, parts, isAsciiSpace);
  // Seven fields are required and the path is the optional eighth. Type is hex, inode decimal, and
  // the heading is recognised by its "Num" word.
  if (count < 7 || parts[0] == "Num" || !number(parts[4], out.type, 16) || !number(parts[6], out.inode)) {
    return false;
  }
  if (count > 7) {
    // The path is the rest of the line and may hold blanks.
    const auto start = static_cast<std::size_t>(parts[7].data() - line.data());
    out.localAddr.assign(line.substr(start));
  } else {
    out.localAddr.clear();
  }
  // Every remaining field is reset, so nothing from a previous line of the reused `out` carries
  // into this socket.
  out.localPort = 0;
  out.remoteAddr.clear();
  out.remotePort = 0;
  out.state = "NONE";
  out.pid = 0;
  return true;
}

std::vector<Socket> parseInetSockets(std::string_view text, int type, bool ipv6) {
  std::vector<Socket> sockets;
  // Capacity hint from the text length only; the result does not depend on it.
  sockets.reserve(text.size() / 150);
  // One scratch record for every line. Each accepted line is copied into the vector, so its
  // strings keep their storage between lines.
  Socket socket;
  eachLine(text, [&](std::string_view line) {
    if (parseInetSocketLine(line, type, ipv6, socket)) {
      sockets.push_back(socket);
    }
  });
  return sockets;
}

std::vector<Socket> parseUnixSockets(std::string_view text) {
  std::vector<Socket> sockets;
  Socket socket;
  eachLine(text, [&](std::string_view line) {
    if (parseUnixSocketLine(line, socket)) {
      sockets.push_back(socket);
    }
  });
  return sockets;
}

std::uint64_t socketInode(std::string_view link) {
  if (!link.starts_with("socket:[") || !link.ends_with("]")) {
    return 0;
  }
  std::uint64_t inode = 0;
  // Drops the 8-character prefix and the final ']'. "socket:[12345]" (14 characters) gives
  // substr(8, 5), "12345". Missing or non-numeric digits give 0, which means no socket.
  return number(link.substr(8, link.size() - 9), inode) ? inode : 0;
}

}  // namespace bw::collect
