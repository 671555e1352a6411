// Telling the user that the blocker service refused the sessions' orders (their programs and sites may then
// go unblocked): a desktop notification and a notice in the signed-in account's inbox, in the user's
// interface language. Log target: tallowen::session.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/app.hpp"

namespace tallowen::session {

// Shows the refusal (`reason`: the service's text; `sites`: the distinct sites the refused orders asked for); the
// caller shows each refusal once.
void tell_orders_refused(runtime::App& app, std::string_view reason, std::size_t sites);

}  // namespace tallowen::session
