// Study-room tests over the session engine's test environment (temporary root, test clock, recording shell,
// real store, scripted blocker service): the account "user-1" signed in with a stored token and owning the local
// data, the session state and a room runtime registered, and the account service scripted over fake HTTP.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/session/engine_env.hpp"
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
    app_.manage(app_lib::session::kSessionStateName, state_);
    app_.manage(app_lib::friend_focus::kRoomRuntimeName, app_lib::friend_focus::RoomRuntime{});
    sign_in();
    cloud_.store_token("tok-1");
  }

  app_lib::friend_focus::RoomContext context() { return *app_lib::friend_focus::room_context(app_); }

  // A room of `status` in which this computer is the member kMemberId; an active room runs from
  // kSessionStart - 60 s for an hour.
  static app_lib::records::Room room(std::string status, bool ready = true) {
    app_lib::records::Room made;
    made.id = kRoomId;
    made.inviteCode = "ABCD2345";
    made.name = "Maths";
    made.durationMinutes = 60;
    made.status = std::move(status);
    made.expiresAt = *app_lib::session::rfc3339_utc_ms(kSessionStart + 3'600'000);
    if (made.status != "waiting") {
      made.startsAt = app_lib::session::rfc3339_utc_ms(kSessionStart - 60'000);
      made.endsAt = app_lib::session::rfc3339_utc_ms(kSessionStart + 3'540'000);
    }
    made.members = {{kMemberId, "Ada", ready, "host", true}, {kOtherMemberId, "Bo", true, "member", false}};
    made.me = {true, ready};
    return made;
  }
  static std::string room_reply(const app_lib::records::Room& room) {
    return app_lib::records::json::dump(nlohmann::json{{"room", app_lib::records::room_to_value(room)}});
  }

  app_lib::records::RoomState loaded() {
    auto state = app_lib::friend_focus::load_room_state(db(), "user-1");
    EXPECT_TRUE(state) << state.error();
    return state ? *state : app_lib::records::RoomState{};
  }
  // The stored value, "[]" when nothing is stored.
  std::string stored_state() {
    const app_lib::db::DbLock lock = app_lib::db::lock_db(db());
    return app_lib::records::json::dump(
        app_lib::db::kv_get_json(lock.connection(), app_lib::friend_focus::room_state_key("user-1")));
  }

  CloudTestEnv cloud_;
};

}  // namespace tallowen::test
