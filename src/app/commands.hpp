// The commands the router answers: every command whose owner has landed, registered in the command table's
// order. A subsystem that lands adds its group here.
#pragma once

#include "app/router.hpp"

namespace app_lib::app {

Router build_router();

}  // namespace app_lib::app
