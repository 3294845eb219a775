/*
 * Lets one running editor receive the launches that come after it. claim_instance takes a per-app
 * file lock and tries to connect to the app's Unix socket. If the connection succeeds, another
 * instance is listening: the arguments and working folder are sent as JSON with base64 strings,
 * and a one-byte acknowledgement is awaited. If the connection is refused or the socket is
 * missing, this launch binds the socket and becomes the listener. InstanceServer runs serve on its
 * own thread, which polls the listener, a wake pipe and every client, and hands each complete
 * message to the main thread through run_on_main.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/wait.h"
#include "shell/main_thread.h"

namespace ovra::shell {
namespace {

// Base64 lets arguments and folders carry any bytes, including ones that are not valid UTF-8,
// inside JSON strings.
std::string b64(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

Result<std::string> unb64(const std::string& text) {
  auto bytes = base64_decode(text);
  if (!bytes.ok()) return bytes.failure();
  return std::string(bytes->begin(), bytes->end());
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that, with its terminating zero, would not fit sun_path is refused rather than cut
  // short.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A later launch being heard: what it sent so far and when it must be done.
struct Client {
  UniqueFd fd;
  std::string text;
  // Monotonic time in microseconds, CLIENT_TIME after acceptance, past which serve drops the
  // client unheard.
  gint64 deadline;
};

// How long a client gets to say what it has to say.
constexpr gint64 CLIENT_TIME = 2 * G_USEC_PER_SEC;

// Only a peer with this process's user id counts; a failed getsockopt is treated as another user.
bool same_user(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
}

// Reads what is there; true while the client is still talking.
bool read_client(Client& client, const std::function<void(std::vector<std::string>, std::string)>& deliver) {
  // Reads until the peer closes its write side (read returns 0) or nothing more is available yet.
  // EAGAIN keeps the client for the next poll. Any other error, or a message over
  // MAX_LAUNCH_MESSAGE, drops it without an answer.
  char buf[65536];
  for (;;) {
    const ssize_t got = read(client.fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) break;
    client.text.append(buf, static_cast<std::size_t>(got));
    if (client.text.size() > MAX_LAUNCH_MESSAGE) return false;
  }
  auto message = decode_launch(client.text);
  if (!message.ok()) return false;
  // The newline is the acknowledgement that forward_launch waits for. A failed write is ignored
  // because the message is already taken.
  const char ack = '\n';
  (void)!write(client.fd.get(), &ack, 1);
  // deliver runs on the main thread. Returning false removes the client, which closes its socket.
  run_on_main([deliver, m = std::move(message.value())]() mutable { deliver(std::move(m.args), std::move(m.cwd)); });
  return false;
}

// Hears every client at once, so one that is slow or silent holds up nobody;
// the oldest goes when too many talk at the same time.
void serve(int listener, int wake, const std::function<void(std::vector<std::string>, std::string)>& deliver) {
  std::vector<Client> clients;
  std::vector<pollfd> polled;
  for (;;) {
    const gint64 now = g_get_monotonic_time();
    // Expired clients are dropped before each poll, so the timeout below targets only live
    // deadlines.
    std::erase_if(clients, [now](const Client& c) { return c.deadline <= now; });
    gint64 next = -1;
    for (const auto& c : clients) next = next < 0 ? c.deadline : std::min(next, c.deadline);
    polled.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
    for (const auto& c : clients) polled.push_back({c.fd.get(), POLLIN, 0});
    // The timeout is rounded up to whole milliseconds: 1500 microseconds left gives
    // (1500+999)/1000 = 2 ms, so the wait never ends just short of a deadline. With no clients it
    // waits forever.
    const int timeout = next < 0 ? -1 : static_cast<int>((next - now + 999) / 1000);
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
    // Any event on the wake pipe, which the destructor writes to, ends serving.
    if (polled[1].revents != 0) break;
    // Clients first, then newcomers: the indexes of `polled` match `clients`.
    std::size_t index = 2;
    std::erase_if(clients, [&](Client& c) {
      const bool ready = polled[index++].revents != 0;
      return ready && !read_client(c, deliver);
    });
    // An error on the listener ends the loop; nothing accepts connections after that.
    if (polled[0].revents & (POLLERR | POLLNVAL)) break;
    if ((polled[0].revents & POLLIN) == 0) continue;
    for (;;) {
      // The listener is non-blocking, so this accepts every pending connection and stops at
      // EAGAIN.
      UniqueFd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the waiting connection stays readable, so pause
        // rather than spin on it.
        if (errno == EMFILE || errno == ENFILE) g_usleep(100 * 1000);
        break;
      }
      // A connection from another user closes at once when conn goes out of scope.
      if (!same_user(conn.get())) continue;
      // When MAX_LAUNCH_CLIENTS are already open, the oldest, at the front, is closed to make
      // room.
      if (clients.size() >= MAX_LAUNCH_CLIENTS) clients.erase(clients.begin());
      clients.push_back({std::move(conn), {}, g_get_monotonic_time() + CLIENT_TIME});
    }
  }
}

// Where the first instance listens.
struct InstanceAddress {
  std::string folder;
  std::string path;
  sockaddr_un addr{};
};

Result<InstanceAddress> instance_address(const std::string& app_id) {
  auto folder = instance_folder();
  if (!folder.ok()) return folder.failure();
  InstanceAddress where{*folder, instance_socket(*folder, app_id), {}};
  if (!fill_address(where.path, where.addr)) return fail("the single-instance socket path is too long: " + where.path);
  return where;
}

// One launch at a time decides who listens: it holds this lock meanwhile.
UniqueFd lock_launches(const InstanceAddress& where, const std::string& app_id) {
  const std::string lock_path = where.folder + "/" + app_id + ".lock";
  // O_NOFOLLOW makes the open fail if the lock path is a symbolic link. A lock that cannot be
  // opened comes back empty, and the launch goes on without serialization.
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock) {
    // flock is retried only when a signal interrupts it. The lock lasts until the returned
    // descriptor closes.
    while (flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return lock;
}

InstanceClaim failed_claim(std::string why) {
  InstanceClaim claim;
  claim.error = std::move(why);
  return claim;
}

// Sends the launch to the instance that answered and waits for its word.
InstanceClaim forward_launch(const UniqueFd& client, const std::vector<std::string>& args, int answer_timeout_ms) {
  LaunchMessage message;
  message.args = args;
  // getcwd with a null buffer allocates the string, freed here; if it fails, cwd stays empty.
  if (char* cwd = getcwd(nullptr, 0)) {
    message.cwd = cwd;
    std::free(cwd);
  }
  const auto limit = std::chrono::milliseconds(answer_timeout_ms);
  const bool sent = send_all(client.get(), encode_launch(message), limit, -1);
  // Shutting the write side marks the message complete: read_client decodes only after reading end
  // of file.
  shutdown(client.get(), SHUT_WR);
  char ack = 0;
  const bool answered =
      sent && wait_ready(client.get(), POLLIN, limit, -1) == Ready::yes && read(client.get(), &ack, 1) == 1;
  InstanceClaim claim;
  // forwarded is set even without an acknowledgement, so the caller knows the launch went
  // elsewhere; error then says that receipt is unconfirmed.
  if (!answered) claim.error = "the running editor did not confirm that it received this launch.";
  claim.forwarded = true;
  return claim;
}

// Nobody listens: this launch becomes the instance that does.
InstanceClaim listen_for_launches(const InstanceAddress& where) {
  // A socket file left here by a killed instance goes.
  unlink(where.path.c_str());
  UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server || bind(server.get(), reinterpret_cast<const sockaddr*>(&where.addr), sizeof where.addr) != 0 ||
      listen(server.get(), 16) != 0) {
    return failed_claim("cannot listen for later launches: " + last_os_error());
  }
  // From here on, only the owner may open the socket file.
  chmod(where.path.c_str(), 0600);
  InstanceClaim claim;
  claim.server = std::make_unique<InstanceServer>(std::move(server), where.path);
  return claim;
}

}  // namespace

std::string encode_launch(const LaunchMessage& message) {
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : message.args) args.push_back(b64(a));
  return nlohmann::json{{"args", args}, {"cwd", b64(message.cwd)}}.dump();
}

Result<LaunchMessage> decode_launch(std::string_view text) {
  auto value = read_json(text, 8);
  if (!value.ok()) return value.failure();
  const auto& v = *value;
  if (!v.is_object()) return fail("not a launch message");
  const auto args = v.find("args");
  const auto cwd = v.find("cwd");
  // Only an object with a non-empty args array and a string cwd is accepted; every element must be
  // a base64 string.
  if (args == v.end() || !args->is_array() || args->empty() || cwd == v.end() || !cwd->is_string()) {
    return fail("not a launch message");
  }
  LaunchMessage out;
  for (const auto& a : *args) {
    if (!a.is_string()) return fail("not a launch message");
    auto bytes = unb64(a.get<std::string>());
    if (!bytes.ok()) return bytes.failure();
    out.args.push_back(std::move(bytes.value()));
  }
  auto folder = unb64(cwd->get<std::string>());
  if (!folder.ok()) return folder.failure();
  out.cwd = std::move(folder.value());
  return out;
}

InstanceServer::InstanceServer(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
  struct stat st {};
  // The inode is recorded so that remove_socket unlinks only this socket file, not one a newer
  // instance bound later at the same path.
  if (stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  // serve's accept loop relies on a non-blocking listener.
  fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  int ends[2];
  // Without the wake pipe, start refuses to run the thread, since it could not be stopped.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(ends[0]);
    wake_write_.reset(ends[1]);
  }
}

InstanceServer::~InstanceServer() {
  if (wake_write_) {
    const char stop = 0;
    (void)!write(wake_write_.get(), &stop, 1);
  }
  // The join precedes member destruction, so fd_ closes only after serve has stopped using it.
  if (thread_.joinable()) thread_.join();
}

void InstanceServer::start(std::function<void(std::vector<std::string>, std::string)> deliver) {
  if (!wake_read_) return;  // no way to stop it again: later launches then run on their own
  thread_ = std::thread(
      [fd = fd_.get(), wake = wake_read_.get(), deliver = std::move(deliver)] { serve(fd, wake, deliver); });
}

void InstanceServer::remove_socket() {
  struct stat st {};
  if (inode_ != 0 && stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
  // Clearing inode_ makes a second call do nothing.
  inode_ = 0;
}

InstanceClaim claim_instance(const std::string& app_id, const std::vector<std::string>& args, int answer_timeout_ms) {
  auto where = instance_address(app_id);
  if (!where.ok()) return failed_claim(where.error());
  // The lock spans the connect-or-listen decision, so two simultaneous launches cannot both find
  // nobody and both bind.
  UniqueFd lock = lock_launches(*where, app_id);
  UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return failed_claim("cannot create a socket: " + last_os_error());
  if (connect(client.get(), reinterpret_cast<const sockaddr*>(&where->addr), sizeof where->addr) == 0) {
    // The lock is released as soon as the connection succeeds, letting other launches proceed
    // while this one waits for its acknowledgement.
    lock.reset();
    return forward_launch(client, args, answer_timeout_ms);
  }
  const int connect_error = errno;
  client.reset();
  // Only ECONNREFUSED (a leftover socket file) and ENOENT (no file) mean nobody listens. Any other
  // error stops here rather than replacing the socket.
  if (connect_error != ECONNREFUSED && connect_error != ENOENT) {
    return failed_claim("cannot reach the running editor: " + os_error_text(connect_error));
  }
  // The lock is still held while the socket is unlinked and bound; it is released when this
  // function returns.
  return listen_for_launches(*where);
}

}  // namespace ovra::shell
