#include "app/invitation_commands.hpp"

#include <utility>

#include "cloud/invitations.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"
#include "session/focus_invites.hpp"

namespace tallowen::app {

runtime::CommandReply send_focus_invite(runtime::App& app, const nlohmann::json& args) {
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

runtime::CommandReply pending_focus_invites(runtime::App& app, const nlohmann::json&) {
  const cloud::InviteInbox* inbox = app.state<cloud::InviteInbox>();
  if (inbox == nullptr) return std::string("[]");
  return records::dump(nlohmann::json(cloud::pending_invites(*inbox)));
}

}  // namespace tallowen::app
