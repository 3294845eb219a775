/*
 * Finds who owns a TCP socket by asking the kernel's socket table over a NETLINK_INET_DIAG socket.
 * ask_kernel sends one SOCK_DIAG_BY_FAMILY request and walks the netlink answer, passing each
 * socket record to a callback. peer_uid builds an exact lookup from the connection's two
 * addresses, swapped so the kernel finds the far end. listener_uid dumps the listening sockets of
 * each family and keeps the first loopback or wildcard match on the port. connected_to_itself
 * compares the socket's own and peer addresses, and admit_own_user uses peer_uid to let in only
 * peers of the effective uid, answering others with a 403.
 */
#include "net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace ovra::net {
namespace {

// The request goes out as one datagram: ask_kernel sets the header's nlmsg_len to the size of this
// whole struct.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Sends one request and hands every socket record of the answer to `each`;
// an exact lookup answers one record or an error, a dump many and a DONE.
Status ask_kernel(DiagRequest request, const std::function<void(const inet_diag_msg&)>& each) {
  // Each request gets a new socket, so the fixed sequence number 1 set below cannot meet the
  // answer to an earlier request.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG));
  if (!fd) return fail(last_os_error());
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The destination is the kernel: a sockaddr_nl with port id zero and no groups.
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(last_os_error());
  }
  // An exact lookup ends at its first record. A dump keeps reading, over as many recv calls as it
  // needs, until NLMSG_DONE or an error.
  const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
  // Each recv fills at most 32 KiB, and NLMSG_OK/NLMSG_NEXT stop the walk at a header that does
  // not fit what is left.
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error());
    // A zero-length read leaves no answer to wait for, so it is reported as a protocol error
    // instead of looping.
    if (got == 0) return fail(os_error_text(EPROTO));
    auto left = static_cast<std::size_t>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An error message too short to hold nlmsgerr is a protocol error. Error 0 is an
        // acknowledgement and counts as success, and the kernel's negative errno is negated for
        // its text.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return fail(os_error_text(EPROTO));
        return error->error == 0 ? Status{} : fail(os_error_text(-error->error));
      }
      // Other message types, and records too short to be an inet_diag_msg, are skipped without
      // ending the walk.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      if (!dump) return {};
    }
  }
}

}  // namespace

// Both addresses come from the socket itself. Only IPv4 or IPv6 sockets whose peer is of the same
// family are looked up; any other fails with EAFNOSUPPORT.
Result<uid_t> peer_uid(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return fail(last_os_error());
  length = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return fail(last_os_error());
  const int family = ours.ss_family;
  if ((family != AF_INET && family != AF_INET6) || theirs.ss_family != family) {
    return fail(os_error_text(EAFNOSUPPORT));
  }

  // The socket to find is the other end: its own address is our peer's.
  DiagRequest request{};
  // Without NLM_F_DUMP this is an exact lookup, and ask_kernel returns after the first record or
  // an error.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set so the far end is found in whatever state it is in; the callback
  // decides which states count.
  request.body.idiag_states = ~0U;
  if (family == AF_INET) {
    const auto& mine = reinterpret_cast<const sockaddr_in&>(ours);
    const auto& peer = reinterpret_cast<const sockaddr_in&>(theirs);
    request.body.id.idiag_sport = peer.sin_port;
    request.body.id.idiag_dport = mine.sin_port;
    request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = mine.sin_addr.s_addr;
  } else {
    const auto& mine = reinterpret_cast<const sockaddr_in6&>(ours);
    const auto& peer = reinterpret_cast<const sockaddr_in6&>(theirs);
    request.body.id.idiag_sport = peer.sin6_port;
    request.body.id.idiag_dport = mine.sin6_port;
    std::memcpy(request.body.id.idiag_src, &peer.sin6_addr, sizeof peer.sin6_addr);
    std::memcpy(request.body.id.idiag_dst, &mine.sin6_addr, sizeof mine.sin6_addr);
  }
  // INET_DIAG_NOCOOKIE in both halves makes the lookup match by address and port alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> owner;
  const auto asked = ask_kernel(request, [&](const inet_diag_msg& found) {
    // A socket some program holds, or one still waiting to be accepted,
    // has its owner's uid (a waiting one its listener's). A closed one is
    // nobody's: in TIME_WAIT the table even reports root.
    const bool waiting = found.idiag_state == TCP_ESTABLISHED || found.idiag_state == TCP_CLOSE_WAIT;
    if (found.idiag_inode != 0 || waiting) owner = found.idiag_uid;
  });
  if (!asked) return asked.failure();
  // If no record counted, for example when the only one was in TIME_WAIT with inode 0, the result
  // is ENOENT.
  if (!owner) return fail(os_error_text(ENOENT));
  return *owner;
}

// Dumps IPv4 listeners, then IPv6 ones, and keeps the uid of the first match across both, so on
// the same port an IPv4 listener wins. A failed dump fails the whole call, even after a match was
// found.
Result<std::optional<uid_t>> listener_uid(std::uint16_t port) {
  std::optional<uid_t> owner;
  for (const int family : {AF_INET, AF_INET6}) {
    DiagRequest request{};
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Only TCP_LISTEN sockets are dumped. The port is filtered in the callback, after converting
    // idiag_sport from network byte order.
    request.body.idiag_states = 1U << TCP_LISTEN;
    const auto asked = ask_kernel(request, [&](const inet_diag_msg& found) {
      if (ntohs(found.id.idiag_sport) != port) return;
      const auto* a = found.id.idiag_src;
      // Address words are compared in network byte order, and for IPv4 only the first word holds
      // the address.
      const bool here = family == AF_INET
                            ? (a[0] == htonl(INADDR_LOOPBACK) || a[0] == htonl(INADDR_ANY))
                            : (a[0] == 0 && a[1] == 0 &&
                               ((a[2] == 0 && a[3] == 0) ||                                   // [::]
                                (a[2] == 0 && a[3] == htonl(1)) ||                            // [::1]
                                (a[2] == htonl(0xffff) && a[3] == htonl(INADDR_LOOPBACK))));  // [::ffff:127.0.0.1]
      // Later matches never replace the first owner found.
      if (here && !owner) owner = found.idiag_uid;
    });
    if (!asked) return asked.failure();
  }
  return owner;
}

// If either address cannot be read, the socket is not reported as connected to itself.
bool connected_to_itself(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_length = sizeof ours, theirs_length = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0) {
    return false;
  }
  // Both sockaddr_storage were zeroed first, so bytes beyond the address compare equal. The
  // lengths must match as well as the bytes.
  return ours_length == theirs_length && std::memcmp(&ours, &theirs, ours_length) == 0;
}

// A failed peer_uid counts the same as a different uid: the peer is refused.
bool admit_own_user(int fd, std::string_view text) {
  const auto owner = peer_uid(fd);
  if (owner.ok() && *owner == ::geteuid()) return true;
  // Content-Length is text.size(), a count of bytes, so a UTF-8 body with multibyte characters is
  // measured correctly.
  const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + std::string(text);
  // A fresh socket's send buffer is empty: this never waits.
  [[maybe_unused]] const auto sent = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // The write side is shut down after the refusal so the peer sees the end of the answer; fd stays
  // open for the caller to close.
  return false;
}

}  // namespace ovra::net
