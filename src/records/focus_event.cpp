#include "records/focus_event.hpp"

namespace tallowen::records {

void serialize_focus_event_input(const FocusEventInput& event, std::string& out) { out += records::write_text(event); }

void serialize_event_identity(const EventIdentity& identity, std::string& out) { out += records::write_text(identity); }

}  // namespace tallowen::records
