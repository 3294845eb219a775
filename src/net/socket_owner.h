#pragma once
// Who owns the other end of a loopback TCP connection, as the kernel's socket
// table tells it (sock_diag over netlink). Loopback ports are open to every
// local user; this is how a server keeps to its own user and how a client
// knows whose program it reached.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace ovra::net {

// The uid owning the socket at the other end of the connected TCP socket
// `fd` (IPv4 or IPv6): the client's for an accepted connection, the server's for one we
// made. Fails when the kernel does not say (the peer is gone, or is not a
// socket of this machine's table).
Result<uid_t> peer_uid(int fd);

// The uid owning a socket that listens on `port` of 127.0.0.1 or [::1]
// (bound there, or to every address, IPv4 or IPv6); nothing when none does.
Result<std::optional<uid_t>> listener_uid(std::uint16_t port);

// Whether the connected TCP socket `fd` is connected to itself: connecting to
// a loopback port nobody listens on can end so when the system picks that
// very port as our own (it lies in the range it picks from).
bool connected_to_itself(int fd);

// For a listener's `accept_peer`: true when the peer is a program of our own
// user. Otherwise a 403 answer with `text` as its body is sent without
// reading anything the peer sent, and the caller closes the connection.
bool admit_own_user(int fd, std::string_view text);

}  // namespace ovra::net
