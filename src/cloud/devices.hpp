// This installation as one of the account's paired devices: the registration body, the registration (after a
// sign-in and on the web interface's request), the account's device list and the unpairing of this machine.
// Requests use whatever token is stored when they start; only the failures of the list and the unpairing are
// judged against the current account (map_api_error).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/events.hpp"
#include "cloud/request.hpp"
#include "store/kv.hpp"
#include "platform/result.hpp"

namespace tallowen::cloud {

// {"appVersion", "deviceId", "kind": "desktop", "model", "name", "osVersion" (left out when unknown),
// "platform": "linux"}, keys in byte order when written.
nlohmann::json device_registration_body(std::string_view device_id);

// Posts this machine's registration body to "/devices" with the stored token; success without sending when no
// token is stored. The failure is the request's, unjudged.
ApiResult<void> register_device(const store::Db& db);
// The registration right after a sign-in: a failure is only logged.
void register_device_after_sign_in(const store::Db& db);

// Commands; each answers with JSON text.
// `register_device_cmd`: "null", also when the service refuses with 409 (device limit; logged); else the
// request's message.
Result<std::string> register_device_cmd(const store::Db& db);
// `device_list`: {"devices", "max", "this_device_id"}; "not_authenticated" without a token.
Result<std::string> device_list(const store::Db& db, runtime::EventSink& events);
// `unpair_device`: removes this machine from the account's devices; "null". Nothing local changes.
Result<std::string> unpair_device(const store::Db& db, runtime::EventSink& events);

}  // namespace tallowen::cloud
