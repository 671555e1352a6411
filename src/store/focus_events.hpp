// Recording finished focus sessions in the local store, with or without an upload identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/focus_event.hpp"
#include "store/database.hpp"

namespace tallowen::store {

// ---- focus-event recording -------------------------------------------------------------------------------

// A fresh identity: "win-" and 32 lower-case hexadecimal digits from SQLite's random source.
Result<records::EventIdentity> new_event_identity(Connection& connection, std::string_view owner,
                                                  std::string_view device);
// Stores an identified event for upload; a second insert of the same (owner, id) changes nothing and succeeds.
// A killed_total or site_hits past the signed 64-bit range fails.
Status enqueue_focus_event(Connection& connection, const records::EventIdentity& identity,
                           const records::FocusEventInput& event);
// Stores an event without identity (local statistics only). With the id of the session it records (its start), a
// second insert for that session changes nothing and succeeds; without one it is never de-duplicated.
Status insert_focus_event(Connection& connection, const records::FocusEventInput& event,
                          std::optional<uint64_t> session_id = std::nullopt);
// Takes the lock and stores the event without identity.
Status record_focus_unscoped(const Db& db, const records::FocusEventInput& event);


// Store commands, called by the command router with the call's argument object; each returns its result as
// compact JSON text ("null" for none) or the error text for the web interface.
Result<std::string> db_record_focus(const Db& db, const nlohmann::json& args);          // `event`

}  // namespace tallowen::store
