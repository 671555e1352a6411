#include "app/room_commands.hpp"

#include <utility>

#include "records/command_args.hpp"
#include "records/rooms.hpp"
#include "rooms/entry.hpp"
#include "rooms/leaving.hpp"
#include "rooms/readiness.hpp"
#include "rooms/reconcile.hpp"

namespace tallowen::app {

namespace {

// A command of the room page without arguments.
template <tallowen::Result<std::string> (*Body)(const rooms::RoomContext&)>
runtime::CommandReply without_arguments(runtime::App& app, const nlohmann::json&) {
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return Body(*context);
}

}  // namespace

runtime::CommandReply create_room(runtime::App& app, const nlohmann::json& args) {
  auto input = records::read_required_arg(args, "friend_focus_create", "input", records::create_input_from_value);
  if (!input) return tallowen::fail(std::move(input.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_create(*context, *input);
}

runtime::CommandReply join_room(runtime::App& app, const nlohmann::json& args) {
  auto input = records::read_required_arg(args, "friend_focus_join", "input", records::join_input_from_value);
  if (!input) return tallowen::fail(std::move(input.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_join(*context, *input);
}

runtime::CommandReply preview_room(runtime::App& app, const nlohmann::json& args) {
  auto code = records::read_typed_arg<std::string>(args, "friend_focus_preview", "code");
  if (!code) return tallowen::fail(std::move(code.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_preview(context->services, *code);
}

runtime::CommandReply select_room_blocklist(runtime::App& app, const nlohmann::json& args) {
  auto blocklist_id = records::read_typed_arg<std::string>(args, "friend_focus_select_blocklist", "blocklistId");
  if (!blocklist_id) return tallowen::fail(std::move(blocklist_id.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_select_blocklist(*context, *blocklist_id);
}

runtime::CommandReply set_room_ready(runtime::App& app, const nlohmann::json& args) {
  auto ready = records::read_typed_arg<bool>(args, "friend_focus_ready", "ready");
  if (!ready) return tallowen::fail(std::move(ready.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_ready(*context, *ready);
}

runtime::CommandReply room_state(runtime::App& app, const nlohmann::json& args) {
  return without_arguments<rooms::friend_focus_state>(app, args);
}

runtime::CommandReply refresh_room(runtime::App& app, const nlohmann::json& args) {
  return without_arguments<rooms::friend_focus_refresh>(app, args);
}

runtime::CommandReply start_room(runtime::App& app, const nlohmann::json& args) {
  return without_arguments<rooms::friend_focus_start>(app, args);
}

runtime::CommandReply leave_room(runtime::App& app, const nlohmann::json& args) {
  return without_arguments<rooms::friend_focus_leave>(app, args);
}

}  // namespace tallowen::app
