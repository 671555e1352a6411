// The handlers of the focus-invitation commands of the web interface that need more than the store: send (with
// the session list's hooks) and the list of pending invitations.
#pragma once

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

runtime::CommandReply send_focus_invite(runtime::App& app, const nlohmann::json& args);
// Answers [] while the invitation inbox is not managed yet.
runtime::CommandReply pending_focus_invites(runtime::App& app, const nlohmann::json& args);

}  // namespace tallowen::app
