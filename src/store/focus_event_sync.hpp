// The focus-event outbox. For now its wake-up only: the session engine notifies it after each recorded focus
// event so that the upload loop does not wait for its next interval.
#pragma once

#include "platform/wake_signal.hpp"

namespace tallowen::store {

inline tallowen::platform::WakeSignal FOCUS_EVENT_SYNC_WAKE;

}  // namespace tallowen::store
