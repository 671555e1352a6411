// The commands the router answers: every row of the command table with its handler.
#pragma once

#include "app/router.hpp"

namespace tallowen::app {

Router build_router();

}  // namespace tallowen::app
