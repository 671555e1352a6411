#include "bin/tallowen-account-service/budgets.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/clock.hpp"
#include "platform/free_memory.hpp"

namespace tallowen::account_service {

namespace {

constexpr int64_t kHourMs = int64_t{3600} * 1000;

Refusal busy(std::string message) { return Refusal{429, 1, std::move(message), "RATE_LIMITED"}; }

}  // namespace

bool is_open_route(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "/universities";
  return method == "POST" && (path == "/auth/register" || path == "/auth/login" || path == "/auth/verify-email" ||
                              path == "/auth/verify-email/request" || path == "/auth/password/reset-request" ||
                              path == "/funnel/track");
}

Budgets::Ticket::Ticket(Ticket&& other) noexcept
    : budgets_(std::exchange(other.budgets_, nullptr)), peer_(other.peer_), hash_(other.hash_), large_(other.large_) {}

Budgets::Ticket& Budgets::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    budgets_ = std::exchange(other.budgets_, nullptr);
    peer_ = other.peer_;
    hash_ = other.hash_;
    large_ = other.large_;
  }
  return *this;
}

Budgets::Ticket::~Ticket() { release(); }

void Budgets::Ticket::release() {
  if (budgets_ != nullptr) std::exchange(budgets_, nullptr)->give_back(peer_, hash_, large_);
}

uint64_t Budgets::take(Bucket& bucket, const Rate& rate, int64_t now_ns) {
  if (!bucket.started) {
    bucket = Bucket{rate.burst, now_ns, true};
  } else if (now_ns > bucket.at_ns) {
    bucket.tokens = std::min(rate.burst, bucket.tokens + static_cast<double>(now_ns - bucket.at_ns) / 1e9 * rate.per_second);
    bucket.at_ns = now_ns;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return 0;
  }
  return static_cast<uint64_t>(std::max(1.0, std::ceil((1 - bucket.tokens) / rate.per_second)));
}

std::optional<Refusal> Budgets::take_rate(PeerState& peer, int64_t now_ns) {
  // The peer's own bucket first, so that a refused peer takes nothing from everyone's.
  Bucket own = peer.rate;
  if (const uint64_t wait = take(own, kOpenRatePerPeer, now_ns); wait > 0) {
    peer.rate = own;
    return Refusal{429, wait, "Too many requests from this user. Try again in a moment.", "RATE_LIMITED"};
  }
  if (const uint64_t wait = take(all_rate_, kOpenRateInAll, now_ns); wait > 0)
    return Refusal{429, wait, "Too many requests. Try again in a moment.", "RATE_LIMITED"};
  peer.rate = own;
  return std::nullopt;
}

std::optional<Refusal> Budgets::count_sign_up(PeerState& peer, int64_t now_ms) {
  while (!peer.sign_ups_ms.empty() && peer.sign_ups_ms.front() + kHourMs <= now_ms) peer.sign_ups_ms.pop_front();
  if (peer.sign_ups_ms.size() >= kSignUpsPerPeerPerHour) {
    const int64_t wait_ms = peer.sign_ups_ms.front() + kHourMs - now_ms;
    return Refusal{429, static_cast<uint64_t>(std::max<int64_t>(1, (wait_ms + 999) / 1000)),
                   "Too many new accounts from this user. Try again later.", "RATE_LIMITED"};
  }
  peer.sign_ups_ms.push_back(now_ms);
  return std::nullopt;
}

bool Budgets::wait_turn(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  return turn_.wait_for(lock, kTurnWait, ready);
}

std::expected<Budgets::Ticket, Refusal> Budgets::admit(PeerId peer, std::string_view method, std::string_view path,
                                                       std::optional<std::size_t> body_length, bool signed_in) {
  const auto& clock = tallowen::platform::clock();
  std::unique_lock lock(mutex_);
  // Never erased: a reference stays valid while its request waits.
  PeerState& state = peers_[peer];
  const bool open = is_open_route(method, path);
  const bool large = !body_length || *body_length > kLargeBody;
  if (open) {
    if (!body_length || *body_length > kOpenBodyLimit)
      return std::unexpected(Refusal{413, 0, "The request body is too large.", "PAYLOAD_TOO_LARGE"});
    if (auto refused = take_rate(state, clock.monotonic_ns())) return std::unexpected(std::move(*refused));
    if (method == "POST" && path == "/auth/register") {
      if (auto refused = count_sign_up(state, clock.wall_ms())) return std::unexpected(std::move(*refused));
    }
  } else if (large && !signed_in) {
    return std::unexpected(Refusal{401, 0, "Sign in to send a request this large.", "UNAUTHORIZED"});
  }

  if (!large || open) return Ticket();
  if (!wait_turn(lock, [&] { return large_ < kLargeAtOnce && state.large < kLargePerPeer; }))
    return std::unexpected(busy("Too many large requests at once. Try again in a moment."));
  ++large_;
  ++state.large;
  return issued(peer, false, true);
}

Budgets::Ticket Budgets::issued(PeerId peer, bool hash, bool large) {
  Ticket ticket;
  ticket.budgets_ = this;
  ticket.peer_ = peer;
  ticket.hash_ = hash;
  ticket.large_ = large;
  return ticket;
}

std::expected<Budgets::Ticket, Refusal> Budgets::hash_turn(PeerId peer) {
  std::unique_lock lock(mutex_);
  PeerState& state = peers_[peer];
  if (state.hash_waiters >= kHashWaitersPerPeer || hash_waiters_ >= kHashWaiters)
    return std::unexpected(busy("Too many sign-ins at once. Try again in a moment."));
  ++state.hash_waiters;
  ++hash_waiters_;
  const bool turn = wait_turn(lock, [&] { return hashing_ < kHashesAtOnce && state.hashing < kHashesPerPeer; });
  --state.hash_waiters;
  --hash_waiters_;
  if (!turn) return std::unexpected(busy("Too many sign-ins at once. Try again in a moment."));
  ++hashing_;
  ++state.hashing;
  return issued(peer, true, false);
}

void Budgets::give_back(PeerId peer, bool hash, bool large) {
  bool last_large = false;
  {
    std::lock_guard lock(mutex_);
    PeerState& state = peers_[peer];
    if (hash) {
      --hashing_;
      --state.hashing;
    }
    if (large) {
      --large_;
      --state.large;
      last_large = large_ == 0;
    }
  }
  turn_.notify_all();
  // What the large bodies took goes back to the system, rather than staying in the heap's free lists.
  if (last_large) tallowen::platform::release_free_memory();
}

}  // namespace tallowen::account_service
