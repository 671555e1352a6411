#include "app/room_commands.hpp"

#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "records/command_args.hpp"
#include "records/rooms.hpp"
#include "rooms/entry.hpp"
#include "rooms/reconcile.hpp"

namespace app_lib::app {

namespace {

void add(Router& router, std::string_view name, CommandBody body) {
  // A refusal here is a defect of this file (a name outside the table, or twice); the table test finds it.
  if (auto added = router.add(name, std::move(body)); !added)
    tallowen::platform::log_error("app_lib", "{}", added.error());
}

CommandReply create(App& app, const nlohmann::json& args) {
  auto input = records::read_required_arg(args, "friend_focus_create", "input", records::create_input_from_value);
  if (!input) return tallowen::fail(std::move(input.error()));
  auto context = friend_focus::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return friend_focus::friend_focus_create(*context, *input);
}

CommandReply join(App& app, const nlohmann::json& args) {
  auto input = records::read_required_arg(args, "friend_focus_join", "input", records::join_input_from_value);
  if (!input) return tallowen::fail(std::move(input.error()));
  auto context = friend_focus::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return friend_focus::friend_focus_join(*context, *input);
}

CommandReply preview(App& app, const nlohmann::json& args) {
  auto code = records::read_typed_arg<std::string>(args, "friend_focus_preview", "code");
  if (!code) return tallowen::fail(std::move(code.error()));
  auto context = friend_focus::room_context(app);
  if (!context) return tallowen::fail(std::move(context.error()));
  return friend_focus::friend_focus_preview(context->services, *code);
}

}  // namespace

void add_room_commands(Router& router) {
  add(router, "friend_focus_create", create);
  add(router, "friend_focus_join", join);
  add(router, "friend_focus_preview", preview);
}

}  // namespace app_lib::app
