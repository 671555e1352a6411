// The desktop application as the session tests drive it: signed in as user-1, who owns the local data (the store
// in a folder of the test's), with the session state, and the commands routed as the window calls them.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "session/session.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"

namespace tallowen::test {

class SignedInApp {
 public:
  explicit SignedInApp(const std::filesystem::path& store_folder) : app_(shell_, {}) {
    cloud_.store_token("token-1");
    auto store = tallowen::store::open_db_in(store_folder);
    if (!store) throw std::runtime_error("open the store: " + store.error());
    {
      const tallowen::store::DbLock lock = tallowen::store::lock_db(*store);
      if (!tallowen::store::save_account_row(lock.connection(), "user-1", "one@example.test") ||
          !tallowen::store::store_data_owner(lock.connection(), "user-1")) {
        throw std::runtime_error("sign in user-1");
      }
    }
    app_.manage("tallowen::store::Db", std::move(*store));
    app_.manage("tallowen::session::SessionState", tallowen::session::new_session_state());
  }

  tallowen::runtime::App& app() { return app_; }

  // Routes one call and waits for its answer.
  tallowen::runtime::CommandReply call(const std::string& name, nlohmann::json payload) {
    auto answered = std::make_shared<std::promise<tallowen::runtime::CommandReply>>();
    auto answer = answered->get_future();
    EXPECT_TRUE(router_.invoke_handler(
        app_, tallowen::runtime::Invocation{name, std::move(payload), [answered](tallowen::runtime::CommandReply reply) {
                                             answered->set_value(std::move(reply));
                                           }}));
    return answer.get();
  }

 private:
  CloudTestEnv cloud_;
  tallowen::runtime::RecordingShell shell_;
  tallowen::runtime::App app_;
  const tallowen::app::Router router_ = tallowen::app::build_router();
};

}  // namespace tallowen::test
