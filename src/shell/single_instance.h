#pragma once
// One editor per user: the first instance listens on a Unix socket in a
// per-user folder; a later launch sends it its arguments and working folder
// and ends. Only the same user may connect; oversized or malformed messages
// are dropped; a socket left by a killed instance is taken over.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/instance_folder.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace ovra::shell {

inline constexpr std::size_t MAX_LAUNCH_MESSAGE = 1u << 20;
// Later launches heard at the same time; beyond, the oldest is dropped.
inline constexpr std::size_t MAX_LAUNCH_CLIENTS = 64;

struct LaunchMessage {
  std::vector<std::string> args;  // program path first
  std::string cwd;                // empty when it could not be read
};

std::string encode_launch(const LaunchMessage& message);
// Fails on anything that is not a launch message.
Result<LaunchMessage> decode_launch(std::string_view text);

using ovra::instance_folder;

class InstanceServer {
 public:
  InstanceServer(UniqueFd fd, std::string path);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Serves later launches on a thread of its own; `deliver` runs on the main thread.
  void start(std::function<void(std::vector<std::string>, std::string)> deliver);
  // Removes the socket file when it is still ours.
  void remove_socket();
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
  unsigned long inode_ = 0;
  UniqueFd wake_read_, wake_write_;  // a byte written here stops the serving thread
  std::thread thread_;
};

struct InstanceClaim {
  bool forwarded = false;                  // a running instance took the launch
  std::unique_ptr<InstanceServer> server;  // we are the first instance
  std::string error;                       // neither: why (the launch runs on alone)
};

// Hands the launch to a running instance, or becomes the one that listens.
InstanceClaim claim_instance(const std::string& app_id, const std::vector<std::string>& args,
                             int answer_timeout_ms = 5000);

}  // namespace ovra::shell
