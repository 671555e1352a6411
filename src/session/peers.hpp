// What the session engine needs of subsystems that are wired in later: the account client's report of a
// session's end and its focus invitations, and the study-room attempt reporter. Each is a narrow interface;
// until its subsystem registers a real one, the application uses the implementation that does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "platform/result.hpp"
#include "records/account.hpp"
#include "records/rooms.hpp"
#include "session/session.hpp"

namespace tallowen::session {

// What a blocked attempt tried to open: the study-room record's kind, one type across the code base.
using records::AttemptKind;

// One blocked attempt in a running study-room session.
struct RoomAttempt {
  std::string room_id;
  uint64_t local_session_id = 0;  // the session's started_at_ms
  uint64_t observed_at_ms = 0;
  AttemptKind kind = AttemptKind::app;
  bool operator==(const RoomAttempt&) const = default;
};

// Reports the end of a session to the account service in the background; returns at once.
class RemoteSessionEnd {
 public:
  virtual ~RemoteSessionEnd() = default;
  virtual void spawn_remote_session_end(runtime::App& app, uint64_t session_id) = 0;
};

// Starts the background task that sends a focus invitation; returns at once.
class FocusInviteStarter {
 public:
  virtual ~FocusInviteStarter() = default;
  virtual void start_focus_invites(runtime::App& app, records::FocusInviteSendInput input, std::string notice_id,
                                   std::optional<std::string> owner_user_id) = 0;
};

// Hands blocked attempts to the study-room reporter, which drops them when LOCAL_DATA_EPOCH moved since
// `epoch_sample`.
class RoomAttemptReporter {
 public:
  virtual ~RoomAttemptReporter() = default;
  virtual void record_room_attempts(runtime::App& app, uint64_t epoch_sample, std::vector<RoomAttempt> attempts) = 0;
};

class NoRemoteSessionEnd final : public RemoteSessionEnd {
 public:
  void spawn_remote_session_end(runtime::App&, uint64_t) override {}
};

class NoFocusInvites final : public FocusInviteStarter {
 public:
  void start_focus_invites(runtime::App&, records::FocusInviteSendInput, std::string, std::optional<std::string>) override {}
};

class NoRoomReporter final : public RoomAttemptReporter {
 public:
  void record_room_attempts(runtime::App&, uint64_t, std::vector<RoomAttempt>) override {}
};

inline constexpr std::string_view kSessionPeersName = "tallowen::session::SessionPeers";

// The registered peers of the session engine (managed state "SessionPeers"); any left null acts as its
// do-nothing implementation.
struct SessionPeers {
  std::shared_ptr<RemoteSessionEnd> remote_end;
  std::shared_ptr<FocusInviteStarter> invites;
  std::shared_ptr<RoomAttemptReporter> rooms;
};

// The peers registered on the application, each one filled in with its do-nothing implementation when absent.
SessionPeers session_peers(const runtime::App& app);

}  // namespace tallowen::session
