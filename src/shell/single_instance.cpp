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
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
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

void serve_one(int conn, const std::function<void(std::vector<std::string>, std::string)>& deliver) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) return;
  std::string text;
  char buf[65536];
  // A client gets two seconds to say what it has to say.
  const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  for (;;) {
    const auto left = static_cast<int>((deadline - g_get_monotonic_time()) / 1000);
    if (left <= 0 || !wait_for(conn, POLLIN, left)) return;
    const ssize_t got = read(conn, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > kMaxLaunchMessage) return;
  }
  auto message = decode_launch(text);
  if (!message.ok()) return;
  const char ack = '\n';
  (void)!write(conn, &ack, 1);
  run_on_main([deliver, m = std::move(message.value())]() mutable { deliver(std::move(m.args), std::move(m.cwd)); });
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

Result<std::string> instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/ovrasound"
                                                                     : "/tmp/ovrasound-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder + ": " + last_os_error());
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return fail("cannot use " + folder + ": " + last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return fail(folder + " is not a folder of this user; running without the single-instance check.");
  }
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return fail("cannot restrict " + folder + ": " + last_os_error());
  }
  return folder;
}

InstanceServer::InstanceServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
}

InstanceServer::~InstanceServer() {
  shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

void InstanceServer::start(std::function<void(std::vector<std::string>, std::string)> deliver) {
  thread_ = std::thread([fd = fd_, deliver = std::move(deliver)] {
    for (;;) {
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return;
      }
      serve_one(conn, deliver);
      close(conn);
    }
  });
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
  const std::string path = *folder + "/" + app_id + ".sock";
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
    const bool answered = sent == text.size() && wait_for(client, POLLIN, answer_timeout_ms) && read(client, &ack, 1) == 1;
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
