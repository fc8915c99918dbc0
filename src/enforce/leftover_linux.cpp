// The start-up removal of a leftover isolation table without libnftables:
// two small nftables netlink requests, so that a run with native response
// switched off never maps the library.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"
#include "enforce/isolate_linux.h"

namespace bw::enforce {
namespace {

constexpr std::size_t align(std::size_t n) { return NLMSG_ALIGN(n); }

// Appends one netlink message: header, nfgenmsg, and the table's name as
// NFTA_TABLE_NAME when `table` is not empty.
void append(std::vector<char>& out, std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t family,
            std::uint16_t resId, std::string_view table) {
  const bool named = !table.empty();
  const std::string name(table);
  const std::size_t attrLength = NLA_HDRLEN + name.size() + 1;
  const std::size_t length = NLMSG_HDRLEN + align(sizeof(nfgenmsg)) + (named ? NLA_ALIGN(attrLength) : 0);
  const std::size_t at = out.size();
  out.resize(at + align(length), 0);
  auto* header = reinterpret_cast<nlmsghdr*>(out.data() + at);
  header->nlmsg_len = static_cast<std::uint32_t>(length);
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
  header->nlmsg_seq = seq;
  auto* gen = reinterpret_cast<nfgenmsg*>(out.data() + at + NLMSG_HDRLEN);
  gen->nfgen_family = family;
  gen->version = NFNETLINK_V0;
  gen->res_id = htons(resId);
  if (named) {
    auto* attr = reinterpret_cast<nlattr*>(out.data() + at + NLMSG_HDRLEN + align(sizeof(nfgenmsg)));
    attr->nla_len = static_cast<std::uint16_t>(attrLength);
    attr->nla_type = NFTA_TABLE_NAME;
    std::memcpy(reinterpret_cast<char*>(attr) + NLA_HDRLEN, name.c_str(), name.size() + 1);
  }
}

// Sends `request` and reads until the answer to `seq` (an error message,
// or for a get the table itself): 0, or the kernel's errno.
int exchange(int fd, const std::vector<char>& request, std::uint32_t seq) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  std::vector<char> buffer(16384);
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    auto length = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_seq != seq) {
        continue;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return -error->error;
      }
      return 0;  // the table itself
    }
  }
  return EIO;
}

}  // namespace

bw::Result<bool> removeLeftoverTable(std::string_view table) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    return fail("nftables netlink: " + errnoText(errno));
  }
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Read first: a host without the table is not written to at all.
  std::vector<char> get;
  append(get, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE, NLM_F_REQUEST | NLM_F_ACK, 1, NFPROTO_INET, 0, table);
  const int found = exchange(fd, get, 1);
  if (found == ENOENT) {
    ::close(fd);
    return false;
  }
  if (found != 0) {
    ::close(fd);
    return fail("nftables netlink: look up table: " + errnoText(found));
  }
  std::vector<char> batch;
  append(batch, NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, 2, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, {});
  append(batch, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELTABLE, NLM_F_REQUEST | NLM_F_ACK, 3, NFPROTO_INET, 0, table);
  append(batch, NFNL_MSG_BATCH_END, NLM_F_REQUEST, 4, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, {});
  const int deleted = exchange(fd, batch, 3);
  ::close(fd);
  if (deleted == ENOENT) {
    return false;
  }
  if (deleted != 0) {
    return fail("nftables netlink: delete table: " + errnoText(deleted));
  }
  return true;
}

bw::Result<bool> removeLeftoverIsolationTable() { return removeLeftoverTable(kIsolationTable); }

}  // namespace bw::enforce
