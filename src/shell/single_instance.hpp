// One running instance per user: the first start holds an exclusive lock on a file in the user's runtime
// folder and listens on a socket beside it; a later start finds the lock taken, hands its command-line
// arguments and working directory to the running instance over that socket and ends. Only processes of the
// same user are heard (folder mode 0700, peer credentials checked on both ends). The socket goes when the first
// instance ends: at its release, and on SIGTERM or SIGINT, which still end the process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::shell {

struct Handover {
  std::vector<std::string> arguments;
  std::filesystem::path cwd;
  bool operator==(const Handover&) const = default;
};

// The private folder for the lock and the socket: $XDG_RUNTIME_DIR/<identifier>, or $HOME/.cache/<identifier>
// when XDG_RUNTIME_DIR is unset, empty or relative (platform::user_runtime_folder). Created with mode 0700 when
// missing; refused when it is a link, not a folder, not the user's own or open to others.
tallowen::Result<std::filesystem::path> instance_folder(std::string_view identifier);

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the instance in the folder. Answers the claim when this process is the first; null when another
  // instance runs and accepted `mine`. Fails when the folder cannot be used, or when another instance holds
  // the lock but does not take the hand-over within 10 s.
  static tallowen::Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& folder,
                                                                 const Handover& mine);

  // Accepts hand-overs on a thread of its own until destroyed; each one is passed to `received` there.
  void serve(std::function<void(Handover)> received);

 private:
  SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path socket_path);
  void accept_loop(const std::function<void(Handover)>& received) const;

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  std::thread server_;
};

}  // namespace tallowen::shell
