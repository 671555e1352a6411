#include "records/focus_event.hpp"

namespace app_lib::records {

void serialize_focus_event_input(const FocusEventInput& event, std::string& out) { out += json::write_text(event); }

void serialize_event_identity(const EventIdentity& identity, std::string& out) { out += json::write_text(identity); }

}  // namespace app_lib::records
