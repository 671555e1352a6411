#include "app/room_commands.hpp"

#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "records/command_args.hpp"
#include "records/rooms.hpp"
#include "rooms/entry.hpp"
#include "rooms/leaving.hpp"
#include "rooms/readiness.hpp"
#include "rooms/reconcile.hpp"

namespace tallowen::app {

namespace {

void add(Router& router, std::string_view name, CommandBody body) {
  // A refusal here is a defect of this file (a name outside the table, or twice); the table test finds it.
  if (auto added = router.add(name, std::move(body)); !added)
    tallowen::platform::log_error("tallowen::app", "{}", added.error());
}

runtime::CommandReply create(runtime::App& app, const nlohmann::json& args) {
  auto input = records::read_required_arg(args, "friend_focus_create", "input", records::create_input_from_value);
  if (!input) return tallowen::fail(std::move(input.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_create(*context, *input);
}

runtime::CommandReply join(runtime::App& app, const nlohmann::json& args) {
  auto input = records::read_required_arg(args, "friend_focus_join", "input", records::join_input_from_value);
  if (!input) return tallowen::fail(std::move(input.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_join(*context, *input);
}

runtime::CommandReply preview(runtime::App& app, const nlohmann::json& args) {
  auto code = records::read_typed_arg<std::string>(args, "friend_focus_preview", "code");
  if (!code) return tallowen::fail(std::move(code.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_preview(context->services, *code);
}

runtime::CommandReply select_blocklist(runtime::App& app, const nlohmann::json& args) {
  auto blocklist_id = records::read_typed_arg<std::string>(args, "friend_focus_select_blocklist", "blocklistId");
  if (!blocklist_id) return tallowen::fail(std::move(blocklist_id.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_select_blocklist(*context, *blocklist_id);
}

runtime::CommandReply ready(runtime::App& app, const nlohmann::json& args) {
  auto ready = records::read_typed_arg<bool>(args, "friend_focus_ready", "ready");
  if (!ready) return tallowen::fail(std::move(ready.error()));
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return rooms::friend_focus_ready(*context, *ready);
}

// A command of the room page without arguments.
template <tallowen::Result<std::string> (*Body)(const rooms::RoomContext&)>
runtime::CommandReply without_arguments(runtime::App& app, const nlohmann::json&) {
  auto context = rooms::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return Body(*context);
}

}  // namespace

void add_room_commands(Router& router) {
  add(router, "friend_focus_create", create);
  add(router, "friend_focus_join", join);
  add(router, "friend_focus_preview", preview);
  add(router, "friend_focus_select_blocklist", select_blocklist);
  add(router, "friend_focus_ready", ready);
  add(router, "friend_focus_start", without_arguments<rooms::friend_focus_start>);
  add(router, "friend_focus_state", without_arguments<rooms::friend_focus_state>);
  add(router, "friend_focus_refresh", without_arguments<rooms::friend_focus_refresh>);
  add(router, "friend_focus_leave", without_arguments<rooms::friend_focus_leave>);
}

}  // namespace tallowen::app
