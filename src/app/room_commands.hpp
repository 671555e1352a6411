// The handlers of the study-room commands of the web interface (friend_focus_*): each reads its arguments and
// acts through the room context of the application.
#pragma once

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

runtime::CommandReply create_room(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply join_room(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply preview_room(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply select_room_blocklist(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply set_room_ready(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply room_state(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply refresh_room(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply start_room(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply leave_room(runtime::App& app, const nlohmann::json& args);

}  // namespace tallowen::app
