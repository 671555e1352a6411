#include "app/commands.hpp"

#include "app/command_table.hpp"

namespace tallowen::app {

Router build_router() {
  Router router;
  // Every row's name is in the table once, so no add is refused (the table test holds it).
  for (const CommandSpec& spec : command_table()) (void)router.add(spec.name, spec.handler);
  return router;
}

}  // namespace tallowen::app
