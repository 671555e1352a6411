// Telling the user that the blocker service refused the sessions' orders (their programs and sites may then
// go unblocked): a desktop notification and a notice in the signed-in account's inbox, in the desktop's
// language. Log target: tallowen::session.
#pragma once

#include <string_view>

#include "platform/desktop_language.hpp"
#include "runtime/app.hpp"

namespace tallowen::session {

struct RefusalTexts {
  std::string_view title;
  std::string_view body;  // "{reason}" stands for the service's own text
};

// The texts in the given language.
RefusalTexts refusal_texts(tallowen::platform::Language language);

// Shows the refusal (`reason`: the service's text); the caller shows each refusal once.
void tell_orders_refused(runtime::App& app, std::string_view reason);

}  // namespace tallowen::session
