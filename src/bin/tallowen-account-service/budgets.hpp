// What callers may make the local account service do and hold. A caller ("peer") is the user the kernel names
// at the far end of its connection. The routes that need no sign-in (sign-up, sign-in, e-mail verification,
// password reset, funnel tracking, the institution search) are held to a rate per peer and in all, with small
// bodies; password hashes (sign-up, sign-in) run a few at a time and one per peer, later ones waiting their turn a
// while once their request has arrived; request bodies over kLargeBody are taken from signed-in callers only, a
// few at a time, their turn taken before they are read. Past a budget the
// answer is 429 with a Retry-After. Together with the connection caps of the server and the records' own caps
// (funnel runs, unverified accounts) this keeps the service's memory under kMemoryCeiling under any flood.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallowen::account_service {

// The user at the far end of a connection; kUnknownPeer when the kernel named none.
using PeerId = uid_t;
inline constexpr PeerId kUnknownPeer = static_cast<PeerId>(-1);

// The resident memory the service stays under, whatever its callers send (its data aside).
inline constexpr std::size_t kMemoryCeiling = std::size_t{64} << 20;

// The longest body of a route that needs no sign-in; longer ones are answered 413 before they are read.
inline constexpr std::size_t kOpenBodyLimit = std::size_t{16} << 10;
// Bodies longer than this are "large": only signed-in callers send them, kLargeAtOnce at a time.
inline constexpr std::size_t kLargeBody = std::size_t{64} << 10;
inline constexpr std::size_t kLargeAtOnce = 2;
inline constexpr std::size_t kLargePerPeer = 1;

// Requests to the routes that need no sign-in: a bucket of `burst` refilled at `per_second`.
struct Rate {
  double per_second;
  double burst;
};
inline constexpr Rate kOpenRatePerPeer{5, 30};
inline constexpr Rate kOpenRateInAll{20, 100};

// Password hashes (19 MiB each) running at once, in all and per peer, and the requests that may wait for one.
inline constexpr std::size_t kHashesAtOnce = 2;
inline constexpr std::size_t kHashesPerPeer = 1;
inline constexpr std::size_t kHashWaitersPerPeer = 16;
inline constexpr std::size_t kHashWaiters = 32;
// How long a request waits for a password hash or a large body's turn.
inline constexpr std::chrono::seconds kTurnWait{10};

// Sign-ups one peer may try within an hour.
inline constexpr std::size_t kSignUpsPerPeerPerHour = 20;

// A request refused for a budget.
struct Refusal {
  uint16_t status = 429;
  uint64_t retry_after_seconds = 1;
  std::string message;
  std::string code = "RATE_LIMITED";
};

// Routes that need no sign-in.
bool is_open_route(std::string_view method, std::string_view path);
class Budgets {
 public:
  // The turns and slots an admitted request holds, given back when it is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class Budgets;
    void release();
    Budgets* budgets_ = nullptr;
    PeerId peer_ = kUnknownPeer;
    bool hash_ = false;
    bool large_ = false;
  };

  // Admits a request once its head has arrived, before its body is read: `body_length` is its announced length
  // (none: not announced, which counts as large), `signed_in` whether it carries a valid token. Waits for a large
  // body's turn up to kTurnWait.
  std::expected<Ticket, Refusal> admit(PeerId peer, std::string_view method, std::string_view path,
                                       std::optional<std::size_t> body_length, bool signed_in);
  // A password hash's turn for the peer, waited for up to kTurnWait.
  std::expected<Ticket, Refusal> hash_turn(PeerId peer);

 private:
  struct Bucket {
    double tokens = 0;
    int64_t at_ns = 0;
    bool started = false;
  };
  struct PeerState {
    Bucket rate;
    std::size_t hashing = 0;
    std::size_t hash_waiters = 0;
    std::size_t large = 0;
    std::deque<int64_t> sign_ups_ms;  // the hour's sign-up attempts
  };

  // Seconds until the bucket holds a token again; 0 when one was taken now. Caller holds mutex_.
  static uint64_t take(Bucket& bucket, const Rate& rate, int64_t now_ns);
  std::optional<Refusal> take_rate(PeerState& peer, int64_t now_ns);
  std::optional<Refusal> count_sign_up(PeerState& peer, int64_t now_ms);
  // Waits for `ready`; false when kTurnWait passed first. Caller holds `lock`.
  bool wait_turn(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  void give_back(PeerId peer, bool hash, bool large);
  // A ticket that gives back what was just counted. Caller holds mutex_.
  Ticket issued(PeerId peer, bool hash, bool large);

  std::mutex mutex_;
  std::condition_variable turn_;
  std::map<PeerId, PeerState> peers_;
  Bucket all_rate_;
  std::size_t hashing_ = 0;
  std::size_t hash_waiters_ = 0;
  std::size_t large_ = 0;
};

}  // namespace tallowen::account_service
