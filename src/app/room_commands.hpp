// The study-room commands of the web interface (friend_focus_*), registered on the router as they land.
#pragma once

#include "app/router.hpp"

namespace tallowen::app {

void add_room_commands(Router& router);

}  // namespace tallowen::app
