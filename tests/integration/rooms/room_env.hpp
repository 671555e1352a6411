// Study-room tests over the session engine's test environment (temporary root, test clock, recording shell,
// real store, scripted blocker service): the account "user-1" signed in with a stored token and owning the local
// data, the session state and a room runtime registered, and the account service scripted over fake HTTP.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/session/engine_env.hpp"
#include "platform/rfc3339.hpp"
#include "records/rooms.hpp"
#include "rooms/reconcile.hpp"
#include "rooms/runtime.hpp"
#include "rooms/state_store.hpp"
#include "session/commands.hpp"
#include "support/cloud_test_env.hpp"

namespace tallowen::test {

inline constexpr const char* kRoomId = "65f0c0ffee0000000000aaaa";
inline constexpr const char* kMemberId = "65f0c0ffee0000000000abcd";
inline constexpr const char* kOtherMemberId = "65f0c0ffee0000000000beef";

class RoomTest : public EngineTest {
 public:
  RoomTest() {
    app_.manage(tallowen::session::kSessionStateName, state_);
    app_.manage(tallowen::rooms::kRoomRuntimeName, tallowen::rooms::RoomRuntime{});
    sign_in();
    cloud_.store_token("tok-1");
  }

  tallowen::rooms::RoomContext context() { return *tallowen::rooms::room_context(app_); }

  // A room of `status` in which this computer is the member kMemberId; an active room runs from
  // kSessionStart - 60 s for an hour.
  static tallowen::records::Room room(std::string status, bool ready = true) {
    tallowen::records::Room made;
    made.id = kRoomId;
    made.inviteCode = "ABCD2345";
    made.name = "Maths";
    made.durationMinutes = 60;
    made.status = std::move(status);
    made.expiresAt = *tallowen::platform::format_rfc3339(kSessionStart + 3'600'000);
    if (made.status != "waiting") {
      made.startsAt = tallowen::platform::format_rfc3339(kSessionStart - 60'000);
      made.endsAt = tallowen::platform::format_rfc3339(kSessionStart + 3'540'000);
    }
    made.members = {{kMemberId, "Ada", ready, "host", true}, {kOtherMemberId, "Bo", true, "member", false}};
    made.me = {true, ready};
    return made;
  }
  static std::string room_reply(const tallowen::records::Room& room) {
    return tallowen::records::dump(nlohmann::json{{"room", tallowen::records::room_to_value(room)}});
  }

  tallowen::records::RoomState loaded() {
    auto state = tallowen::rooms::load_room_state(db(), "user-1");
    EXPECT_TRUE(state) << state.error();
    return state ? *state : tallowen::records::RoomState{};
  }
  // The stored value, "[]" when nothing is stored.
  std::string stored_state() {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    return tallowen::records::dump(
        tallowen::store::kv_get_json(lock.connection(), tallowen::rooms::room_state_key("user-1")));
  }

  CloudTestEnv cloud_;
};

}  // namespace tallowen::test
