// The local account service: the account service's HTTP JSON API on a loopback address, for tests (started
// in-process on port 0, held in memory), or on a Unix socket in the desktop user's runtime folder for the user's
// own service (the tallowen-account-service program, which keeps accounts, study rooms and feature requests in
// its data folder across restarts). A change is answered only once it is saved: a save that fails undoes the
// change and answers 503. Callers are held to the budgets of budgets.hpp. Tests can override any route (status,
// body, headers, a delay, or holding the request until they release it; such a route is outside the budgets) and
// read the raw bytes of every request it received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "bin/tallowen-account-service/accounts.hpp"
#include "bin/tallowen-account-service/activity.hpp"
#include "bin/tallowen-account-service/budgets.hpp"
#include "bin/tallowen-account-service/directory.hpp"
#include "bin/tallowen-account-service/feedback.hpp"
#include "bin/tallowen-account-service/focus_invitations.hpp"
#include "bin/tallowen-account-service/saved_data.hpp"
#include "bin/tallowen-account-service/study_rooms.hpp"
#include "bin/tallowen-account-service/update_feed.hpp"
#include "platform/result.hpp"

namespace tallowen::account_service {

// Replaces a route's answer. Without a status the route answers as usual, after the delay.
struct RouteOverride {
  std::optional<uint16_t> status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;  // hold the request until release_held() (then answer as above) or until the service stops
};

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string raw;     // request line, headers and body exactly as received
};

struct ServiceOptions {
  std::string host = "127.0.0.1";  // must be a loopback address
  uint16_t port = 0;               // 0: any free port
  std::size_t max_devices = 5;
  std::function<void(std::string_view line)> log;  // the service's log lines
  // Keep the raw bytes of every request for requests(). Off for long development runs: the bytes hold
  // passwords and tokens in the clear, and they would pile up for the life of the process.
  bool record_requests = true;
  // The folder whose saved data is loaded at start and rewritten after every request that may change it; none:
  // everything is held in memory only.
  std::optional<std::filesystem::path> data_dir = std::nullopt;
  // A listening socket handed over by the service manager (socket activation), served instead of binding
  // host and port; it must be bound to a loopback address or be a Unix socket.
  std::optional<int> listening_socket = std::nullopt;
  // Listens on a Unix socket at this path (in a private folder of this user) instead of host and port.
  std::optional<std::filesystem::path> socket_path = std::nullopt;
};

class RecordingServer;

class AccountService {
 public:
  explicit AccountService(ServiceOptions options = {});
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Loads the saved data (with a data folder), binds and serves on a thread of its own; returns the port (0 on
  // a Unix socket). Fails for a non-loopback host or socket, a busy port or socket path, or a data folder that
  // cannot be made or read.
  tallowen::Result<uint16_t> start();
  // Releases waiting requests and stops serving; safe to call twice.
  void stop();

  uint16_t port() const { return port_; }
  // "http://{host}:{port}", the base URL clients append endpoint paths to ("http://localhost" on a Unix socket).
  std::string base_url() const;
  // Where it listens: the base URL, or the Unix socket's path.
  std::string listening_at() const;

  // Overrides the route of this method and path (no query), or removes every override.
  void set_override(const std::string& method, const std::string& path, RouteOverride override_with);
  void clear_overrides();

  // Waits until `count` requests are held by hanging overrides at once; false when `limit` passed first.
  bool wait_until_held(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Lets every request held so far go on.
  void release_held();

  std::vector<LoggedRequest> requests() const;
  // The latest funnel record the service kept for the run.
  std::optional<nlohmann::json> funnel_run(std::string_view run_id) const { return funnel_runs_.run(run_id); }
  void clear_requests();
  std::vector<std::string> log_lines() const;

  Accounts& accounts() { return accounts_; }
  Activity& activity() { return activity_; }
  FeedbackBoard& feedback() { return feedback_; }
  FocusInvitations& focus_invitations() { return focus_invitations_; }
  UpdateFeed& update_feed() { return update_feed_; }
  const Activity& activity() const { return activity_; }

 private:
  void install_routes();
  // Runs a password hash in its turn among the callers' (budgets.hpp), without the change lock; false when no
  // turn came.
  bool hash_in_turn(const std::function<void()>& hash);
  // Admits a request to the budgets before its body is read; Handled when it was refused.
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res);
  tallowen::Status load_saved_data();
  // What a restart keeps.
  nlohmann::json snapshot() const;
  // Replaces the saved parts with `state`; describes the entries it could not read.
  std::vector<std::string> restore_all(const nlohmann::json& state);
  // Writes what a restart keeps (with a data folder).
  tallowen::Status save_data();
  // Undoes every change since the last save.
  void roll_back();
  void record(std::string raw);
  void write_log(std::string_view line);
  // Waits for the delay; false when the service is stopping.
  bool wait(std::chrono::milliseconds delay);
  // Holds the request until release_held(); false when the service is stopping.
  bool hold();

  ServiceOptions options_;
  Accounts accounts_;
  Activity activity_;
  StudyRooms study_rooms_;
  FeedbackBoard feedback_;
  FocusInvitations focus_invitations_;
  UpdateFeed update_feed_;
  FunnelRuns funnel_runs_;
  Budgets budgets_;
  std::unique_ptr<SavedData> saved_data_;
  // Requests that may change what is saved take it for their change and its save.
  std::mutex changes_;
  std::string last_saved_;  // the state a failed save goes back to
  std::filesystem::path socket_path_;  // the Unix socket served; empty on TCP
  bool own_socket_file_ = false;       // made here (not handed over): removed at stop
  std::unique_ptr<RecordingServer> server_;
  std::thread serving_;
  std::atomic<bool> served_{false};  // the serving loop has returned
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_signal_;  // stop() and release_held()
  std::condition_variable held_signal_;      // a request began to be held
  bool stopping_ = false;
  std::size_t held_ = 0;
  uint64_t release_round_ = 0;
  std::map<std::pair<std::string, std::string>, RouteOverride> overrides_;
  std::vector<LoggedRequest> requests_;
  std::vector<std::string> log_lines_;
};

}  // namespace tallowen::account_service
