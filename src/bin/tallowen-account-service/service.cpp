/*
 * Serves the account API on a loopback port or local socket. Saved state is restored before
 * listening; a request then passes admit(), which takes budget turns, and one shared handler,
 * which tries overrides, the update feed and sound loops before route(). A GET runs without the
 * change lock, while other methods run one at a time under changes_ (released during a password
 * hash), are saved, and are rolled back to last_saved_ if saving fails. mutex_ guards the logs,
 * the overrides and the waiting state, and is not held while a route runs. Stopping wakes waiting
 * requests before joining the serving thread.
 */
#include "bin/tallowen-account-service/service.hpp"

#include <sodium.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "bin/tallowen-account-service/focus_sounds.hpp"
#include "bin/tallowen-account-service/recording_server.hpp"
#include "platform/http.hpp"
#include "platform/loopback_service.hpp"
#include "records/json.hpp"

namespace tallowen::account_service {

namespace {

// Answers an empty token when the header is missing or uses another scheme, leaving the refusal to
// the route that needs a caller. The prefix is matched exactly, with its capital and its one
// space: "Bearer abc" gives "abc", "bearer abc" gives nothing.
std::string bearer_token(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!std::string_view(value).starts_with(prefix)) return {};
  return value.substr(prefix.size());
}

void write_reply(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (reply.retry_after_seconds > 0) res.set_header("Retry-After", std::to_string(reply.retry_after_seconds));
  if (reply.body) res.set_content(tallowen::records::dump(*reply.body), "application/json");
}

// The change lock a request holds while it runs, so that a password hash (which changes nothing) lets go of it.
thread_local std::unique_lock<std::mutex>* held_changes = nullptr;

// The budget turns of the request this thread handles, given back when it ends.
thread_local Budgets::Ticket current_ticket;

// The announced length of the request's body: 0 without one, none when it is not announced (chunked).
std::optional<std::size_t> announced_body(const httplib::Request& req) {
  // Checked before Content-Length, so a request carrying both headers counts as unannounced.
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  if (!req.has_header("Content-Length")) return 0;
  const std::string text = req.get_header_value("Content-Length");
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The whole header must be a number that fits: "12a" stops at the "a" and an overflowing value
  // sets the error, and both count as unannounced rather than as a wrong length.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// The study-room routes under "/friend-focus/"; none when the path is not one of them.
std::optional<Reply> study_room_route(Accounts& accounts, StudyRooms& rooms, const httplib::Request& req,
                                      const std::string& token, const nlohmann::json& body) {
  const std::string& method = req.method;
  const std::string& path = req.path;
  constexpr std::string_view prefix = "/friend-focus/";
  if (!std::string_view(path).starts_with(prefix)) return std::nullopt;
  // The caller is identified before the rest of the path is looked at, so an unknown path under
  // the prefix answers a bad token with the sign-in error, not with 404.
  auto caller = accounts.identify(token);
  if (!caller) return caller.error();
  const RoomCaller who{caller->first, caller->second};
  constexpr std::string_view invitations = "/friend-focus/invitations/";
  constexpr std::string_view room_prefix = "/friend-focus/rooms/";
  if (method == "POST" && path == "/friend-focus/rooms") return rooms.create(who, body);
  if (method == "POST" && path == "/friend-focus/join") return rooms.join(who, body);
  if (method == "GET" && std::string_view(path).starts_with(invitations))
    return rooms.preview(std::string_view(path).substr(invitations.size()));
  if (!std::string_view(path).starts_with(room_prefix)) return std::nullopt;
  // "{id}" or "{id}/{action}"
  const std::string_view rest = std::string_view(path).substr(room_prefix.size());
  const std::size_t slash = rest.find('/');
  const std::string_view room_id = rest.substr(0, slash);
  // For "r1/leave/v2" the first slash is at 2, which gives the id "r1" and the action "leave/v2":
  // later slashes stay in the action. Both "r1" and "r1/" give an empty action, which a GET reads
  // as the room itself.
  const std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (method == "GET" && action.empty()) return rooms.get(who, room_id);
  if (method == "POST" && action == "ready") return rooms.ready(who, room_id, body);
  if (method == "POST" && action == "start") return rooms.start(who, room_id);
  if (method == "POST" && action == "attempts") return rooms.report_attempt(who, room_id, body);
  if (method == "POST" && action == "leave/v2") return rooms.leave(who, room_id, body);
  if (method == "GET" && action == "events") {
    std::optional<std::string> after;
    // Keeps a missing parameter (none) apart from an empty one ("?after=", an empty string).
    if (req.has_param("after")) after = req.get_param_value("after");
    return rooms.events(who, room_id, after);
  }
  return std::nullopt;
}

// The feature-request board's routes under "/feedback"; none when the path is not one of them. The path is
// the decoded one, so an id holding "/" still reaches the board (and is not found there).
std::optional<Reply> feedback_route(Accounts& accounts, FeedbackBoard& board, const httplib::Request& req,
                                    const std::string& token, const nlohmann::json& body) {
  const std::string_view path = req.path;
  constexpr std::string_view board_path = "/feedback";
  constexpr std::string_view vote_suffix = "/vote";
  const bool listing = path == board_path;
  // The length test stops the two slashes from being one and the same: "/feedback/vote" matches
  // both ends but has 14 characters, below 9 + 1 + 5 = 15. Without it the length computed for the
  // id below would wrap around.
  const bool voting = path.starts_with("/feedback/") && path.ends_with(vote_suffix) &&
                      path.size() >= board_path.size() + 1 + vote_suffix.size();
  if (!listing && !voting) return std::nullopt;
  auto caller = accounts.identify(token);
  if (!caller) return caller.error();
  const std::string& user_id = caller->first;
  if (listing && req.method == "GET") return board.list(user_id, req.get_param_value("sort"));
  if (listing && req.method == "POST") return board.submit(user_id, body);
  // Reached by the list path with a method other than GET or POST; it has no id to cut out, so it
  // must leave before the substr below.
  if (!voting) return std::nullopt;
  // "/feedback/42/vote" has 17 characters: the id starts at 10 and is 17 - 9 - 1 - 5 = 2 long,
  // "42". The view points into req.path and is valid as long as the request is.
  const std::string_view id =
      path.substr(board_path.size() + 1, path.size() - board_path.size() - 1 - vote_suffix.size());
  if (req.method == "POST") return board.vote(user_id, id);
  if (req.method == "DELETE") return board.unvote(user_id, id);
  return std::nullopt;
}

// The answer of the service's own routes.
Reply route(Accounts& accounts, Activity& activity, StudyRooms& rooms, FeedbackBoard& board, FunnelRuns& funnel,
            FocusInvitations& invitations, const httplib::Request& req, PeerId peer) {
  const std::string& method = req.method;
  const std::string& path = req.path;
  const std::string token = bearer_token(req);

  // Routes get an empty object for an empty POST and for other methods, whose bodies are not
  // parsed. Malformed JSON is refused here, before the token is looked at.
  nlohmann::json body = nlohmann::json::object();
  if (method == "POST" && !req.body.empty()) {
    auto parsed = tallowen::records::read_text<nlohmann::json>(req.body);
    if (!parsed) return error_reply(400, "The request body is not valid JSON.", "BAD_REQUEST");
    body = std::move(*parsed);
  }

  // Gives no reply of its own, so it runs ahead of the routes for whatever the request turns out
  // to be. After it the first route group that answers wins, and a group answers none to pass the
  // request on.
  follow_focus_invitations(accounts, invitations, activity, method, path, token, body);
  if (auto reply = activity_route(accounts, activity, method, path, token, body)) return std::move(*reply);
  if (auto answer = focus_invitation_route(accounts, invitations, method, path, token,
                                           req.get_header_value("X-Tallowen-Device-Id"), body))
    return std::move(*answer);
  if (auto answer = study_room_route(accounts, rooms, req, token, body)) return std::move(*answer);
  if (auto answer = feedback_route(accounts, board, req, token, body)) return std::move(*answer);
  if (method == "POST" && path == "/auth/register") return accounts.register_account(body);
  if (method == "POST" && path == "/auth/login") return accounts.login(body);
  if (method == "POST" && path == "/auth/verify-email/request") return accounts.request_email_verification(token);
  if (method == "POST" && path == "/auth/verify-email") return accounts.verify_email(token, body);
  if (method == "POST" && path == "/auth/password/reset-request") return accounts.request_password_reset(body);
  if (method == "GET" && path == "/me") return accounts.me(token);
  if (method == "DELETE" && path == "/me") return accounts.delete_me(token);
  if (method == "GET" && path == "/me/deletion-preview") return accounts.deletion_preview(token);
  if (method == "POST" && path == "/devices") return accounts.register_device(token, body);
  if (method == "GET" && path == "/devices") return accounts.list_devices(token);
  if (method == "GET" && path == "/onboarding") return accounts.onboarding(token);
  if (method == "POST" && path == "/onboarding") return accounts.submit_onboarding(token, body);
  // Takes the peer in place of a token, so it works for callers who are not signed in.
  if (method == "POST" && path == "/funnel/track") return funnel.track(peer, body);
  if (method == "GET" && path == "/universities") return search_institutions(req.get_param_value("q"));
  if (method == "GET" && path == "/sync/pull") return accounts.sync_pull(token);
  if (method == "POST" && path == "/sync/push") return accounts.sync_push(token, body);
  if (method == "POST" && path == "/devices/heartbeat") {
    return accounts.device_heartbeat(token, req.get_header_value("X-Tallowen-Device-Id"));
  }
  constexpr std::string_view devices_prefix = "/devices/";
  if (method == "DELETE" && std::string_view(path).starts_with(devices_prefix)) {
    const std::string id = path.substr(devices_prefix.size());
    // An empty id or one with a further slash falls through to the 404 instead of reaching the
    // accounts.
    if (!id.empty() && id.find('/') == std::string::npos) return accounts.delete_device(token, id);
  }
  // A known path with a method it does not take ends here too, so it is answered 404 and not 405.
  return error_reply(404, "Not found.", "NOT_FOUND");
}

}  // namespace

// accounts_ reads options_ while it is built, so options_ must stay declared before it in the
// class. The two callbacks capture this, which ties the accounts to this object's address.
AccountService::AccountService(ServiceOptions options)
    : options_(std::move(options)),
      accounts_(AccountsOptions{options_.max_devices, [this](std::string_view line) { write_log(line); },
                                [this](const std::function<void()>& hash) { return hash_in_turn(hash); }}) {}

// Runs a password hash for accounts_ with the change lock released, so that other changes can go
// on while this one waits for its turn and hashes. The accounts may therefore differ when it
// returns: what the caller read before the hash must be checked again. False means that no turn
// was given and hash was not called.
bool AccountService::hash_in_turn(const std::function<void()>& hash) {
  // Null when the request runs without the change lock, as a GET does; then there is nothing to
  // release or take again.
  std::unique_lock<std::mutex>* held = held_changes;
  if (held != nullptr) held->unlock();
  bool hashed = false;
  {
    // The turn is given back before the change lock is taken again.
    const auto turn = budgets_.hash_turn(RecordingServer::current_peer().value_or(kUnknownPeer));
    if (turn) {
      hash();
      hashed = true;
    }
  }
  if (held != nullptr) held->lock();
  return hashed;
}

AccountService::~AccountService() { stop(); }

// Loads the data, binds, then serves, and answers the port (0 for a socket with a path). A failure
// on the way leaves server_ empty, so start can be tried again; after a stop it cannot, because
// server_ stays set.
tallowen::Result<uint16_t> AccountService::start() {
  if (server_) return tallowen::fail("start account service: already started");
  // Checked even when a socket is used and the host plays no part in listening.
  if (!tallowen::platform::is_loopback_host(options_.host)) {
    return tallowen::fail(fmt::format("start account service: {} is not a loopback address", options_.host));
  }
  if (sodium_init() < 0) return tallowen::fail("start account service: libsodium cannot be initialised");
  // Comes before the server exists, so no request can see or save a state that has not been
  // restored yet.
  if (auto loaded = load_saved_data(); !loaded) return tallowen::fail(fmt::format("start account service: {}", loaded.error()));
  RecordingServer::RawSink sink;
  if (options_.record_requests) sink = [this](std::string raw) { record(std::move(raw)); };
  server_ = std::make_unique<RecordingServer>(std::move(sink));
  install_routes();
  int bound = -1;
  // Drops the half-made server along with the error, so that the "already started" test above does
  // not block another try.
  const auto refuse = [this](std::string why) {
    server_.reset();
    return tallowen::fail(fmt::format("start account service: {}", why));
  };
  // A socket handed over wins over a socket path, and a path wins over host and port. Its file is
  // not marked as our own, so stop() leaves it in place.
  if (options_.listening_socket) {
    auto place = tallowen::platform::local_listener_of(*options_.listening_socket);
    if (!place) return refuse(fmt::format("the socket handed over cannot be served: {}", place.error()));
    server_->adopt_listening_socket(*options_.listening_socket);
    socket_path_ = place->socket_path;
    bound = place->port;
  } else if (options_.socket_path) {
    auto listening = tallowen::platform::listen_on_user_socket(*options_.socket_path);
    if (!listening) return refuse(listening.error());
    server_->adopt_listening_socket(*listening);
    socket_path_ = *options_.socket_path;
    own_socket_file_ = true;
    bound = 0;
  } else if (options_.port == 0) {
    bound = server_->bind_to_any_port(options_.host);
  } else if (server_->bind_to_port(options_.host, options_.port)) {
    bound = options_.port;
  }
  // A bound value of 0 is a success only with a socket path; with a negative value, or 0 and no
  // path, there is nothing to serve on.
  if (bound < 0 || (bound == 0 && socket_path_.empty()))
    return refuse(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
  if (!options_.listening_socket && !options_.socket_path) server_->widen_backlog();
  port_ = static_cast<uint16_t>(bound);
  // served_ covers a loop that ends at once: is_running() could then be false at each look, and
  // the wait below would not end without it.
  serving_ = std::thread([this] {
    server_->listen_after_bind();
    served_ = true;
  });
  // The server ignores stop() until its loop runs: return only once it does (or already ended).
  while (!server_->is_running() && !served_) std::this_thread::yield();
  return port_;
}

// Safe to repeat, and the destructor calls it as well. stopping_ is set under mutex_ so that a
// request about to sleep in wait() or hold() cannot miss the signal, and these are woken before
// the join, which would otherwise wait for them.
void AccountService::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_signal_.notify_all();
  if (server_) server_->halt();
  if (serving_.joinable()) serving_.join();
  if (own_socket_file_) {
    ::unlink(socket_path_.c_str());
    own_socket_file_ = false;
  }
}

// What is saved and what a rollback restores: the accounts, the rooms and the feedback. State
// outside these three is neither kept over a restart nor undone when a save fails.
nlohmann::json AccountService::snapshot() const {
  return nlohmann::json{{"accounts", accounts_.saved()},
                        {"rooms", study_rooms_.saved()},
                        {"feedback", feedback_.saved()},
                        {"version", kStateVersion}};
}

std::vector<std::string> AccountService::restore_all(const nlohmann::json& state) {
  // A missing section is passed on as null, so each restore is called whatever the file holds.
  const auto part = [&state](const char* key) { return state.contains(key) ? state.at(key) : nlohmann::json(); };
  std::vector<std::string> unreadable = accounts_.restore(part("accounts"));
  for (auto lines : {study_rooms_.restore(part("rooms")), feedback_.restore(part("feedback"))}) {
    unreadable.insert(unreadable.end(), lines.begin(), lines.end());
  }
  return unreadable;
}

// Fails only when the folder cannot be loaded. Damage is logged and the service starts with what
// was read; without a data folder it starts empty and saves nothing.
tallowen::Status AccountService::load_saved_data() {
  if (!options_.data_dir) return {};
  saved_data_ = std::make_unique<SavedData>(*options_.data_dir);
  auto loaded = saved_data_->load([this](std::string_view line) { write_log(line); });
  if (!loaded) return tallowen::fail(fmt::format("load saved data: {}", loaded.error()));
  for (const std::string& line : loaded->lost) write_log(line);
  std::vector<std::string> unreadable;
  if (loaded->state) unreadable = restore_all(*loaded->state);
  for (const std::string& entry : unreadable) write_log(fmt::format("saved data: {} left out", entry));
  // Taken after the restore, so it holds what was understood and not the file's own text. It must
  // be set before the first request, since roll_back() parses it.
  last_saved_ = state_text(snapshot());
  if (!loaded->damaged && unreadable.empty()) return {};
  // What could be read is kept, and the damaged file beside it, so that the next save does not destroy it; the
  // file is then written again from what was kept, so that the next start finds it whole.
  const auto copy = saved_data_->keep_damaged_copy();
  // Adds what the reader could not parse to what parsed but was refused by a restore: 2 lost
  // entries and 1 refused give 3.
  const std::size_t left_out = loaded->lost_entries + unreadable.size();
  const std::string kept_as = copy ? fmt::format("the file is kept as {}", copy->string())
                                   : fmt::format("could not keep the file: {}", copy.error());
  // A file cut short gives no count of what it lost: what followed the cut is unknown.
  if (!loaded->ends_early_at) {
    write_log(fmt::format("saved data {} is damaged: {} unreadable entr(ies) left out, {}; the rest is kept",
                          saved_data_->file().string(), left_out, kept_as));
  } else if (loaded->entries_read > 0) {
    write_log(fmt::format("saved data {} is damaged: it ends early, at byte {}, and what followed the last entry "
                          "read is lost; {} unreadable entr(ies) left out, {}; what came before is kept",
                          saved_data_->file().string(), *loaded->ends_early_at, left_out, kept_as));
  } else {
    write_log(fmt::format("saved data {} is damaged: it ends early, at byte {}, before any entry could be read; {} "
                          "unreadable entr(ies) left out, {}",
                          saved_data_->file().string(), *loaded->ends_early_at, left_out, kept_as));
  }
  // With no copy made, the damaged file is not written over during the start.
  if (!copy) return {};
  if (auto saved = save_data(); !saved) write_log(fmt::format("saving the service's data failed: {}", saved.error()));
  return {};
}

// Called with changes_ held once requests are served. last_saved_ moves on only after the write
// succeeded, so after a failure it still holds the state to go back to.
tallowen::Status AccountService::save_data() {
  if (!saved_data_) return {};
  std::string text = state_text(snapshot());
  if (auto saved = saved_data_->save(text); !saved) return saved;
  last_saved_ = std::move(text);
  return {};
}

// Puts the state in memory back to the last text saved. Without a data folder nothing can fail to
// save, so there is nothing to undo.
void AccountService::roll_back() {
  if (!saved_data_) return;
  restore_all(nlohmann::json::parse(last_saved_));
}

std::string AccountService::base_url() const {
  if (!socket_path_.empty()) return "http://localhost";
  const bool ipv6 = options_.host.find(':') != std::string::npos;
  return ipv6 ? fmt::format("http://[{}]:{}", options_.host, port_) : fmt::format("http://{}:{}", options_.host, port_);
}

std::string AccountService::listening_at() const { return socket_path_.empty() ? base_url() : socket_path_.string(); }

void AccountService::set_override(const std::string& method, const std::string& path, RouteOverride override_with) {
  std::lock_guard lock(mutex_);
  overrides_[{method, path}] = std::move(override_with);
}

void AccountService::clear_overrides() {
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

std::vector<LoggedRequest> AccountService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void AccountService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<std::string> AccountService::log_lines() const {
  std::lock_guard lock(mutex_);
  return log_lines_;
}

void AccountService::record(std::string raw) {
  if (!options_.record_requests) return;
  LoggedRequest entry;
  // A view into raw, so method and target are copied out before raw is moved into the entry below.
  // Without a line end the whole text counts as the first line.
  const std::string_view first_line = std::string_view(raw).substr(0, raw.find("\r\n"));
  const auto method_end = first_line.find(' ');
  if (method_end != std::string_view::npos) {
    entry.method = std::string(first_line.substr(0, method_end));
    const auto target_end = first_line.find(' ', method_end + 1);
    // For "GET /me HTTP/1.1" the spaces are at 3 and 7, and 7 - 3 - 1 = 3 characters give "/me".
    // Without a second space the count is huge and substr cuts it at the end of the line.
    entry.target = std::string(first_line.substr(method_end + 1, target_end - method_end - 1));
  }
  entry.raw = std::move(raw);
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
}

// Takes mutex_, so it must not be called with that lock held. The log callback runs after the lock
// is released and may itself read log_lines().
void AccountService::write_log(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    log_lines_.emplace_back(line);
  }
  if (options_.log) options_.log(line);
}

// Sleeps for the delay and answers true, or answers false as soon as the service stops.
// release_held() wakes it too, but the condition sends it back to sleep for the time left.
bool AccountService::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  stopping_signal_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

bool AccountService::hold() {
  std::unique_lock lock(mutex_);
  // Remembers the round it arrived in: a request held in round 4 goes on when the round becomes 5,
  // while one arriving after that waits for 6. A plain flag would need resetting and could let
  // later requests through.
  const uint64_t round = release_round_;
  ++held_;
  held_signal_.notify_all();
  stopping_signal_.wait(lock, [&] { return stopping_ || release_round_ != round; });
  --held_;
  return !stopping_;
}

// Lets a caller wait until requests really are in hold() before releasing them; a release that
// comes earlier would not count for them. False when the limit passes first.
bool AccountService::wait_until_held(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return held_signal_.wait_for(lock, limit, [&] { return held_ >= count; });
}

void AccountService::release_held() {
  {
    std::lock_guard lock(mutex_);
    ++release_round_;
  }
  stopping_signal_.notify_all();
}

// Runs before routing and before the body is read. Unhandled lets the request go on, Handled means
// the refusal is already written. A path with an override skips the budgets.
httplib::Server::HandlerResponse AccountService::admit(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    if (overrides_.contains({req.method, req.path})) return httplib::Server::HandlerResponse::Unhandled;
  }
  const PeerId peer = RecordingServer::current_peer().value_or(kUnknownPeer);
  const std::optional<std::size_t> body = announced_body(req);
  // Past the server's own bound, it refuses the body itself (413) without reading it.
  if (body && *body > kMaxRequestBody) return httplib::Server::HandlerResponse::Unhandled;
  // A body of unannounced length counts as large, since its size cannot be judged beforehand.
  const bool large = !body || *body > kLargeBody;
  // The token is looked up only for large bodies on routes that are not open, which spares the
  // other requests the lookup.
  const bool signed_in = large && !is_open_route(req.method, req.path) && accounts_.identify(bearer_token(req)).has_value();
  auto ticket = budgets_.admit(peer, req.method, req.path, body, signed_in);
  if (ticket) {
    // Kept in the thread's variable because the turns must outlast this function, until the
    // request ends.
    current_ticket = std::move(*ticket);
    return httplib::Server::HandlerResponse::Unhandled;
  }
  // A refused request does not reach the handler, which does the recording for the others.
  RecordingServer::record_current_request();
  Reply refused = error_reply(ticket.error().status, ticket.error().message, ticket.error().code);
  refused.retry_after_seconds = ticket.error().retry_after_seconds;
  write_reply(res, refused);
  // The body was not read: nothing after it on this connection can be trusted.
  if (body != std::optional<std::size_t>(0)) RecordingServer::close_after_answer();
  return httplib::Server::HandlerResponse::Handled;
}

void AccountService::install_routes() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
  // The variable lives as long as the thread, so the turns would stay taken after the request if
  // it were not emptied here.
  server_->on_request_end([] { current_ticket = Budgets::Ticket(); });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordingServer::record_current_request();
    std::optional<RouteOverride> override_with;
    {
      // The override is copied out so that mutex_ is free again: hold() and wait() lock it
      // themselves, and the entry may be replaced or cleared while they sleep.
      std::lock_guard lock(mutex_);
      const auto found = overrides_.find({req.method, req.path});
      if (found != overrides_.end()) override_with = found->second;
    }
    if (override_with) {
      // hang wins over a delay when both are set. False from either means the service is stopping,
      // and the request ends with an empty 503.
      const bool go_on = override_with->hang               ? hold()
                         : override_with->delay.count() > 0 ? wait(override_with->delay)
                                                            : true;
      if (!go_on) {
        res.status = 503;
        return;
      }
      // An override without a status only holds the request up: it then goes on to the real
      // routes.
      if (override_with->status) {
        res.status = *override_with->status;
        for (const auto& [name, value] : override_with->headers) res.set_header(name, value);
        if (!override_with->body.empty()) res.set_content(override_with->body, "application/json");
        return;
      }
    }
    if (update_feed_.serve(req, res, base_url())) return;
    if (req.method == "GET" && req.path.starts_with(kSoundsPrefix)) {
      if (auto loop = focus_sound_loop(req.path)) {
        res.set_content(std::move(*loop), "audio/wav");
        return;
      }
    }
    const PeerId peer = RecordingServer::current_peer().value_or(kUnknownPeer);
    const auto answer = [&] {
      return route(accounts_, activity_, study_rooms_, feedback_, funnel_runs_, focus_invitations_, req, peer);
    };
    // Neither takes the change lock nor saves, so a GET does not wait for a running change, and
    // whatever it alters in memory reaches the disk with a later save.
    if (req.method == "GET") {
      write_reply(res, answer());
      return;
    }
    // Answered only once what the request changed is on disk; a change that cannot be saved is undone.
    std::unique_lock changing(changes_);
    // Lets hash_in_turn(), called deep inside the route on this same thread, find the lock to
    // release. It points at a local variable, so it is cleared once the route has answered.
    held_changes = &changing;
    Reply reply = answer();
    held_changes = nullptr;
    // Runs for error replies too, since a refused request may still have changed something. The
    // lock is kept through the save and the rollback, so no other change can slip in between and
    // be undone with this one.
    if (auto saved = save_data(); !saved) {
      roll_back();
      write_log(fmt::format("saving the service's data failed: {}; the change was undone", saved.error()));
      reply = error_reply(503, fmt::format("The change could not be saved: {}", saved.error()), "SAVE_FAILED");
    }
    write_reply(res, reply);
  };
  // One handler takes all paths of these methods; unknown ones get their 404 from route().
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
}

}  // namespace tallowen::account_service
