// The focus-invitation commands of the web interface (focus_invite_*): send, accept, decline and the list of
// pending invitations.
#pragma once

#include "app/router.hpp"

namespace tallowen::app {

void add_invitation_commands(Router& router);

}  // namespace tallowen::app
