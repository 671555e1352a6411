// The commands the router answers: every command whose owner has landed, registered in the command table's
// order. A subsystem that lands adds its group here.
#pragma once

#include "app/router.hpp"

namespace tallowen::app {

Router build_router();

}  // namespace tallowen::app
