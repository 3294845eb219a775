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

#include "base/json_read.h"
#include "base/os_error.h"
#include "shell/main_thread.h"

namespace ovra::shell {
namespace {

std::string b64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

Result<std::string> unb64(const std::string& text) {
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return fail("not Base64");
  }
  if (text.size() % 4 != 0) return fail("not Base64");
  gsize size = 0;
  guchar* data = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(data), size);
  g_free(data);
  return out;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits for the fd to be ready, up to `ms`; false on time-out.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// A later launch being heard: what it sent so far and when it must be done.
struct Client {
  int fd;
  std::string text;
  gint64 deadline;
};

// A client gets two seconds to say what it has to say.
constexpr gint64 CLIENT_TIME = 2 * G_USEC_PER_SEC;

bool same_user(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
}

// Reads what is there; true while the client is still talking.
bool read_client(Client& client, const std::function<void(std::vector<std::string>, std::string)>& deliver) {
  char buf[65536];
  for (;;) {
    const ssize_t got = read(client.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) break;
    client.text.append(buf, static_cast<std::size_t>(got));
    if (client.text.size() > MAX_LAUNCH_MESSAGE) return false;
  }
  auto message = decode_launch(client.text);
  if (!message.ok()) return false;
  const char ack = '\n';
  (void)!write(client.fd, &ack, 1);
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
    std::erase_if(clients, [now](const Client& c) {
      if (c.deadline > now) return false;
      close(c.fd);
      return true;
    });
    gint64 next = -1;
    for (const auto& c : clients) next = next < 0 ? c.deadline : std::min(next, c.deadline);
    polled.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
    for (const auto& c : clients) polled.push_back({c.fd, POLLIN, 0});
    const int timeout = next < 0 ? -1 : static_cast<int>((next - now + 999) / 1000);
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
    if (polled[1].revents != 0) break;
    // Clients first, then newcomers: the indexes of `polled` match `clients`.
    std::size_t index = 2;
    std::erase_if(clients, [&](Client& c) {
      const bool ready = polled[index++].revents != 0;
      if (!ready || read_client(c, deliver)) return false;
      close(c.fd);
      return true;
    });
    if (polled[0].revents & (POLLERR | POLLNVAL)) break;
    if ((polled[0].revents & POLLIN) == 0) continue;
    for (;;) {
      const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the waiting connection stays readable, so pause
        // rather than spin on it.
        if (errno == EMFILE || errno == ENFILE) g_usleep(100 * 1000);
        break;
      }
      if (!same_user(conn)) {
        close(conn);
        continue;
      }
      if (clients.size() >= MAX_LAUNCH_CLIENTS) {
        close(clients.front().fd);
        clients.erase(clients.begin());
      }
      clients.push_back({conn, {}, g_get_monotonic_time() + CLIENT_TIME});
    }
  }
  for (const auto& c : clients) close(c.fd);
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

InstanceServer::InstanceServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

InstanceServer::~InstanceServer() {
  if (wake_[1] >= 0) {
    const char stop = 0;
    (void)!write(wake_[1], &stop, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int end : wake_) {
    if (end >= 0) close(end);
  }
  close(fd_);
}

void InstanceServer::start(std::function<void(std::vector<std::string>, std::string)> deliver) {
  if (wake_[0] < 0) return;  // no way to stop it again: later launches then run on their own
  thread_ = std::thread([fd = fd_, wake = wake_[0], deliver = std::move(deliver)] { serve(fd, wake, deliver); });
}

void InstanceServer::remove_socket() {
  struct stat st {};
  if (inode_ != 0 && stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
  inode_ = 0;
}

InstanceClaim claim_instance(const std::string& app_id, const std::vector<std::string>& args, int answer_timeout_ms) {
  InstanceClaim claim;
  auto folder = instance_folder();
  if (!folder.ok()) {
    claim.error = folder.error();
    return claim;
  }
  const std::string path = instance_socket(*folder, app_id);
  sockaddr_un addr{};
  if (!fill_address(path, addr)) {
    claim.error = "the single-instance socket path is too long: " + path;
    return claim;
  }
  // One launch at a time decides who listens.
  const std::string lock_path = *folder + "/" + app_id + ".lock";
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock >= 0) {
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  auto unlock = [lock] {
    if (lock >= 0) close(lock);
  };

  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) {
    claim.error = "cannot create a socket: " + last_os_error();
    unlock();
    return claim;
  }
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    unlock();
    LaunchMessage message;
    message.args = args;
    if (char* cwd = getcwd(nullptr, 0)) {
      message.cwd = cwd;
      std::free(cwd);
    }
    const std::string text = encode_launch(message);
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t put = send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      sent += static_cast<std::size_t>(put);
    }
    shutdown(client, SHUT_WR);
    char ack = 0;
    const bool answered =
        sent == text.size() && wait_for(client, POLLIN, answer_timeout_ms) && read(client, &ack, 1) == 1;
    close(client);
    if (!answered) claim.error = "the running editor did not confirm that it received this launch.";
    claim.forwarded = true;
    return claim;
  }
  const int connect_error = errno;
  close(client);
  if (connect_error != ECONNREFUSED && connect_error != ENOENT) {
    claim.error = "cannot reach the running editor: " + os_error_text(connect_error);
    unlock();
    return claim;
  }
  // Nobody listens: a socket file left here by a killed instance goes.
  unlink(path.c_str());
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(server, 16) != 0) {
    claim.error = "cannot listen for later launches: " + last_os_error();
    if (server >= 0) close(server);
    unlock();
    return claim;
  }
  chmod(path.c_str(), 0600);
  claim.server = std::make_unique<InstanceServer>(server, path);
  unlock();
  return claim;
}

}  // namespace ovra::shell
