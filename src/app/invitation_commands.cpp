#include "app/invitation_commands.hpp"

#include <string_view>
#include <utility>

#include "cloud/invitations.hpp"
#include "platform/log.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"
#include "session/focus_invites.hpp"

namespace tallowen::app {

namespace {

void add(Router& router, std::string_view name, CommandBody body) {
  // A refusal here is a defect of this file (a name outside the table, or twice); the table test finds it.
  if (auto added = router.add(name, std::move(body)); !added)
    tallowen::platform::log_error("tallowen::app", "{}", added.error());
}

runtime::CommandReply send(runtime::App& app, const nlohmann::json& args) {
  auto input = records::read_required_arg(args, "focus_invite_send", "input",
                                          records::focus_invite_send_input_from_value);
  if (!input) return tallowen::fail(std::move(input.error()));
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
  const session::SessionState* sessions = app.state<session::SessionState>();
  if (sessions == nullptr) return tallowen::fail(runtime::state_not_managed(session::kSessionStateName));
  auto delivery = cloud::send_focus_invites(*store, app.shell(), *input, session::invite_send_hooks(app, *sessions));
  if (!delivery) return tallowen::fail(std::move(delivery.error()));
  return records::invite_delivery_to_json(*delivery);
}

CommandBody with_store(tallowen::Result<std::string> (*command)(const store::Db&, runtime::EventSink&, const nlohmann::json&)) {
  return [command](runtime::App& app, const nlohmann::json& args) -> runtime::CommandReply {
    const store::Db* store = app.state<store::Db>();
    if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
    return command(*store, app.shell(), args);
  };
}

runtime::CommandReply pending(runtime::App& app, const nlohmann::json&) {
  const cloud::InviteInbox* inbox = app.state<cloud::InviteInbox>();
  if (inbox == nullptr) return std::string("[]");
  return records::dump(nlohmann::json(cloud::pending_invites(*inbox)));
}

}  // namespace

void add_invitation_commands(Router& router) {
  add(router, "focus_invite_send", send);
  add(router, "focus_invite_accept", with_store(cloud::focus_invite_accept));
  add(router, "focus_invite_decline", with_store(cloud::focus_invite_decline));
  add(router, "focus_invite_pending", pending);
}

}  // namespace tallowen::app
