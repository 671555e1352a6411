/*
 * Sends requests to the account service over one shared HTTP client, judges their failures against
 * the current sign-in, and derives the device id and machine fingerprint sent along. A request
 * goes from an `Outgoing` through build_request to the client and comes back as JSON or an error
 * value; acting on that error is a separate step, through map_api_error or handle_auth_error.
 * Client, base URL, secret store and machine facts sit in process-wide holders, each with its own
 * mutex, and can be replaced. Sign-in code takes AUTH_LOCK first and the database lock second, so
 * a request's token and generation can be compared with the present ones.
 */
#include "cloud/request.hpp"

#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "records/json.hpp"
#include "tallowen/config.hpp"

namespace tallowen::cloud {

namespace platform = tallowen::platform;

namespace {

constexpr std::string_view kLogTarget = "tallowen::cloud";

// ---- the shared client ---------------------------------------------------------------------------------

// Answers every request with the reason no client could be built: the application then has no access to the
// account service.
class UnavailableHttpClient final : public platform::HttpClient {
 public:
  explicit UnavailableHttpClient(std::string reason) : reason_(std::move(reason)) {}
  Result<platform::HttpResponse> send(const platform::HttpRequest& request) override {
    return tallowen::fail(fmt::format("error sending request for url ({}): {}", request.url, reason_));
  }

 private:
  std::string reason_;
};

// Tries twice: first with the request time-out, then with default options but the same socket, so
// the second client still reaches the same service. If both fail, the caller gets an object whose
// every send fails with the second error, which spares callers a null check. service_socket locks
// the connection's mutex through service_base_url, so this must run without that mutex held.
std::shared_ptr<platform::HttpClient> build_http_client() {
  platform::HttpClientOptions options{kRequestTimeout, std::nullopt};
  options.unix_socket = service_socket();
  auto client = platform::make_http_client(options);
  if (client) return std::shared_ptr<platform::HttpClient>(std::move(*client));
  platform::HttpClientOptions defaults;
  defaults.unix_socket = options.unix_socket;
  auto fallback = platform::make_http_client(defaults);
  if (fallback) return std::shared_ptr<platform::HttpClient>(std::move(*fallback));
  return std::make_shared<UnavailableHttpClient>(fallback.error());
}

// `mutex` guards `base_url` and `client`; `built` only decides who builds the client. They are
// separate because building reads the base URL, which takes `mutex` itself.
struct ServiceConnection {
  std::mutex mutex;
  std::once_flag built;
  std::string base_url = tallowen::config::kServiceBaseUrl;
  std::shared_ptr<platform::HttpClient> client;
};

ServiceConnection& connection() {
  static ServiceConnection instance;
  return instance;
}

// ---- building and judging requests ------------------------------------------------------------------------

struct Outgoing {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> token;
  std::optional<std::string_view> device_id;
  const nlohmann::json* body = nullptr;
  bool read_success_body = true;
};

// Optional parts add a header only when present, so a request without a token has no Authorization
// header at all. The path is appended to the base URL as it stands, with no slash added and
// nothing escaped; callers pass it ready for use.
platform::HttpRequest build_request(const Outgoing& out) {
  platform::HttpRequest request;
  request.method = std::string(out.method);
  request.url = fmt::format("{}{}", service_base_url(), out.path);
  request.read_success_body = out.read_success_body;
  if (out.token) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *out.token)});
  if (out.device_id) request.headers.push_back({"X-Tallowen-Device-Id", std::string(*out.device_id)});
  if (out.body != nullptr) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = records::dump(*out.body);
  }
  return request;
}

// Taking the lock, although the counter is atomic, makes the sample wait for a store_sign_in in
// progress. That function raises the counter before it writes the token and the account row, so a
// bare load could return the new period while the old token is still stored.
uint64_t sample_generation() {
  std::lock_guard lock(AUTH_LOCK);
  return AUTH_GENERATION.load();
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// A reply body read as any JSON value, strictly.
Result<nlohmann::json> read_json_body(const platform::HttpResponse& reply) {
  if (!reply.body) return tallowen::fail(reply.body.error());
  auto value = records::read_text<nlohmann::json>(*reply.body);
  if (!value) return tallowen::fail(fmt::format("error decoding response body: {}", value.error()));
  return value;
}

ApiError with_request(ApiError error, std::string_view token, uint64_t generation) {
  error.token = std::string(token);
  error.generation = generation;
  return error;
}

// Leaves the token empty and the generation 0; send_with_token fills both in through with_request,
// while cloud_auth_post returns the error without them.
ApiError error_reply(const platform::HttpResponse& reply) {
  ErrorBody body = parse_error_body(reply);
  return ApiError{std::move(body.message), std::move(body.code), std::nullopt, 0, reply.status};
}

// The common procedure of the six request functions that carry a token.
// `timeout` replaces the shared client's time-out.
ApiResult<std::optional<nlohmann::json>> send_with_token(Outgoing out, std::string_view token,
                                                         std::optional<std::chrono::milliseconds> timeout = {}) {
  // Sampled before the request goes out, so a sign-in during the request leaves the error with an
  // older number. A sign-in between the caller reading its token and this line is not visible in
  // the number, which is why map_api_error compares the token as well.
  const uint64_t generation = sample_generation();
  out.token = token;
  platform::HttpRequest request = build_request(out);
  request.timeout = timeout;
  auto sent = http_client()->send(request);
  if (!sent) return std::unexpected(with_request(network_error(sent.error()), token, generation));
  if (!is_success(sent->status)) return std::unexpected(with_request(error_reply(*sent), token, generation));
  // An empty optional means the body was not asked for. It differs from a JSON `null` body, which
  // arrives as a filled optional holding null.
  if (!out.read_success_body) return std::optional<nlohmann::json>{};
  auto value = read_json_body(*sent);
  // A 2xx reply with an unreadable body is reported like a failed connection, with status 0, so
  // callers do not mistake it for a refusal by the service.
  if (!value) return std::unexpected(with_request(network_error(value.error()), token, generation));
  return std::optional<nlohmann::json>{std::move(*value)};
}

// Only for requests sent with `read_success_body` true: the inner optional is dereferenced
// unchecked, and send_with_token leaves it empty otherwise.
ApiResult<nlohmann::json> expect_value(ApiResult<std::optional<nlohmann::json>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(**outcome);
}

ApiResult<void> expect_nothing(ApiResult<std::optional<nlohmann::json>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}

}  // namespace

// ---- text helpers ------------------------------------------------------------------------------------------

namespace {

// Unicode White_Space, as UTF-8 sequences.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

}  // namespace

// Repeats whole passes until one removes nothing, since a pass tries each sequence once and in
// table order. With U+00A0, a space and "x", the first pass tests the space before U+00A0 and so
// removes only U+00A0; the second removes the space, the third finds nothing. Matching whole
// sequences cannot cut a character of valid UTF-8 in half. The result is a view into the argument
// and must not outlive it.
std::string_view trim_unicode_white_space(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(),
                                                                             static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping the same on every machine; under a Turkish locale "I" would
  // become a dotless i, and the same GUID would give another fingerprint.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

namespace {

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// First three bytes of virtual machines' network adapters.
constexpr std::array<std::array<uint8_t, 3>, 9> kVirtualMachinePrefixes = {{{0x52, 0x54, 0x00},
                                                                            {0x00, 0x1C, 0x14},
                                                                            {0x08, 0x00, 0x27},
                                                                            {0x0A, 0x00, 0x27},
                                                                            {0x00, 0x0C, 0x29},
                                                                            {0x00, 0x16, 0x3E},
                                                                            {0x00, 0x50, 0x56},
                                                                            {0x00, 0x15, 0x5D},
                                                                            {0x00, 0x05, 0x69}}};

// A physical Ethernet or Wi-Fi adapter with a globally administered unicast address of no virtual machine.
bool adapter_counts(const platform::NetworkAdapter& adapter) {
  const auto& a = adapter.physical_address;
  if (a.size() != 6) return false;
  if (adapter.interface_type != platform::kInterfaceEthernet && adapter.interface_type != platform::kInterfaceWireless)
    return false;
  // The lowest bit of the first byte marks a multicast address, the next one a locally
  // administered address, which software may assign or change. 0x0A & 0x03 is 2, so such an
  // address is dropped; 0x08 & 0x03 is 0 and goes on to the next tests.
  if ((a[0] & 0x03) != 0) return false;
  // An all-zero address passes the bit test above, so it needs a test of its own.
  if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) return false;
  return std::none_of(kVirtualMachinePrefixes.begin(), kVirtualMachinePrefixes.end(), [&](const auto& prefix) {
    return a[0] == prefix[0] && a[1] == prefix[1] && a[2] == prefix[2];
  });
}

std::string base64url_unpadded(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // The length libsodium gives includes the terminating NUL, so the buffer is cut back to the text
  // before it; otherwise the header value would end in a NUL byte.
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct SecretStoreHolder {
  std::mutex mutex;
  std::shared_ptr<platform::SecretStore> store;
};

SecretStoreHolder& secret_store_holder() {
  static SecretStoreHolder holder;
  return holder;
}

struct MachineFactsHolder {
  std::mutex mutex;
  std::shared_ptr<const platform::MachineFacts> facts;
};

MachineFactsHolder& machine_facts_holder() {
  static MachineFactsHolder holder;
  return holder;
}

}  // namespace

// ---- the shared client and the service ---------------------------------------------------------------------

std::shared_ptr<platform::HttpClient> http_client() {
  ServiceConnection& c = connection();
  std::call_once(c.built, [&] {
    auto built = build_http_client();
    std::lock_guard lock(c.mutex);
    if (!c.client) c.client = std::move(built);
  });
  std::lock_guard lock(c.mutex);
  return c.client;
}

std::string service_base_url() {
  ServiceConnection& c = connection();
  std::lock_guard lock(c.mutex);
  return c.base_url;
}

// build_http_client asks for this once, when the shared client is created. A base URL meant to
// change the answer therefore has to be set with use_account_service_url before the first request.
std::optional<std::filesystem::path> service_socket() {
  if (!tallowen::config::kEmbeddedAccountService || service_base_url() != tallowen::config::kServiceBaseUrl)
    return std::nullopt;
  return platform::account_service_socket();
}

void use_account_service(std::string base_url, std::shared_ptr<platform::HttpClient> client) {
  ServiceConnection& c = connection();
  // Spends the once-flag with an empty action, so http_client will not build a client later, and
  // waits for a build already running to finish before replacing its result. As nothing is built
  // after this, the client passed in must not be null.
  std::call_once(c.built, [] {});
  std::lock_guard lock(c.mutex);
  c.base_url = std::move(base_url);
  c.client = std::move(client);
}

void use_account_service_url(std::string base_url) {
  ServiceConnection& c = connection();
  std::lock_guard lock(c.mutex);
  c.base_url = std::move(base_url);
}

// ---- request outcomes ------------------------------------------------------------------------------------

ErrorBody parse_error_body(const platform::HttpResponse& reply) {
  // Starts from a message that needs no body, so an unreadable body, text that is not JSON or a
  // JSON array still gives something like "HTTP 502". "error" and "code" are then taken
  // independently: a non-string "error" keeps the status text while a string "code" is still used.
  ErrorBody result{fmt::format("HTTP {}", reply.status), std::nullopt};
  if (!reply.body) return result;
  auto value = records::read_text<nlohmann::json>(*reply.body);
  if (!value || !value->is_object()) return result;
  if (const auto error = value->find("error"); error != value->end() && error->is_string()) {
    result.message = error->get<std::string>();
  }
  if (const auto code = value->find("code"); code != value->end() && code->is_string()) {
    result.code = code->get<std::string>();
  }
  return result;
}

ApiError network_error(std::string_view description) {
  return ApiError{fmt::format("network error: {}", description), std::nullopt, std::nullopt, 0, 0};
}

// Strict on purpose: "120" and "+120" give 120, while "", "+", "-1", "1.5", " 5" and an HTTP date
// give none. A caller therefore sees either an exact number of seconds or nothing.
std::optional<uint64_t> parse_retry_after_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and passes; for
    // 6 the limit drops to 1844674407370955160 and the value is refused.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::optional<uint64_t> retry_after_seconds(const platform::HttpResponse& reply) {
  const auto value = reply.header("retry-after");
  if (!value) return std::nullopt;
  return parse_retry_after_value(*value);
}

// ---- request functions -------------------------------------------------------------------------------------

ApiResult<nlohmann::json> cloud_get(std::string_view path, std::string_view token) {
  return expect_value(send_with_token(Outgoing{"GET", path, {}, {}, nullptr, true}, token));
}

ApiResult<nlohmann::json> cloud_get_with_device(std::string_view path, std::string_view token,
                                                std::string_view device_id,
                                                std::optional<std::chrono::milliseconds> timeout) {
  return expect_value(send_with_token(Outgoing{"GET", path, {}, device_id, nullptr, true}, token, timeout));
}

ApiResult<void> cloud_post(std::string_view path, std::string_view token, const nlohmann::json& body) {
  return expect_nothing(send_with_token(Outgoing{"POST", path, {}, {}, &body, false}, token));
}

ApiResult<nlohmann::json> cloud_post_json(std::string_view path, std::string_view token,
                                          const nlohmann::json& body) {
  return expect_value(send_with_token(Outgoing{"POST", path, {}, {}, &body, true}, token));
}

ApiResult<nlohmann::json> cloud_post_with_device(std::string_view path, std::string_view token,
                                                 std::string_view device_id, const nlohmann::json& body) {
  return expect_value(send_with_token(Outgoing{"POST", path, {}, device_id, &body, true}, token));
}

ApiResult<void> cloud_delete(std::string_view path, std::string_view token) {
  return expect_nothing(send_with_token(Outgoing{"DELETE", path, {}, {}, nullptr, false}, token));
}

// Runs before any session exists, so its errors carry no token, and map_api_error hands them to
// handle_auth_error without comparing periods. The reply is decoded straight from its text into an
// AuthResponse; a 2xx reply that does not decode is reported as a network error with status 0.
ApiResult<records::AuthResponse> cloud_auth_post(std::string_view path, std::string_view email,
                                                 std::string_view password, std::string_view device_id) {
  const nlohmann::json body = {{"email", std::string(email)}, {"password", std::string(password)}};
  platform::HttpRequest request = build_request(Outgoing{"POST", path, {}, device_id, &body, true});
  // The header is left out, not sent empty, when the machine yields no GUID, volume serial or
  // countable adapter.
  if (auto fingerprint = encode_fingerprint_header(collect_machine_fingerprint())) {
    request.headers.push_back({"X-Tallowen-Fingerprint", std::move(*fingerprint)});
  }
  auto sent = http_client()->send(request);
  if (!sent) return std::unexpected(network_error(sent.error()));
  if (!is_success(sent->status)) return std::unexpected(error_reply(*sent));
  if (!sent->body) return std::unexpected(network_error(sent->body.error()));
  auto response = records::auth_response_from_json(*sent->body);
  if (!response) {
    return std::unexpected(network_error(fmt::format("error decoding response body: {}", response.error())));
  }
  return std::move(*response);
}

// Bypasses send_with_token and uses nothing of the context but its token, so the failure holds no
// generation to judge it by; checking that the context is still current is up to the caller.
std::expected<nlohmann::json, UploadFailure> cloud_post_with_retry_after(const AuthContext& context,
                                                                         std::string_view path,
                                                                         std::string_view device_id,
                                                                         const nlohmann::json& body) {
  // Refused before anything is sent. The 400 made here looks the same to the caller as a 400 from
  // the service.
  if (path != "/sync/events/v2" && path != "/devices") return std::unexpected(UploadFailure{400, std::nullopt});
  auto sent = http_client()->send(build_request(Outgoing{"POST", path, context.token, device_id, &body, true}));
  if (!sent) return std::unexpected(UploadFailure{0, std::nullopt});
  const auto retry_after = retry_after_seconds(*sent);
  if (!is_success(sent->status)) return std::unexpected(UploadFailure{sent->status, retry_after});
  auto value = read_json_body(*sent);
  // Status 0 covers both a failed send and a 2xx reply whose body cannot be read. In the latter
  // case the service may already have processed the upload.
  if (!value) return std::unexpected(UploadFailure{0, std::nullopt});
  return std::move(*value);
}

// ---- device identity and machine fingerprint ----------------------------------------------------------------

std::shared_ptr<const platform::MachineFacts> machine_facts() {
  MachineFactsHolder& holder = machine_facts_holder();
  std::lock_guard lock(holder.mutex);
  if (!holder.facts) {
    // The system's facts live for the whole process; the pointer does not own them.
    holder.facts = std::shared_ptr<const platform::MachineFacts>(&platform::system_machine_facts(),
                                                                 [](const platform::MachineFacts*) {});
  }
  return holder.facts;
}

// Later calls of machine_facts return these facts; passing null makes the next call install the
// system's again.
void use_machine_facts(std::shared_ptr<const platform::MachineFacts> facts) {
  MachineFactsHolder& holder = machine_facts_holder();
  std::lock_guard lock(holder.mutex);
  holder.facts = std::move(facts);
}

// Gathers each part on its own, so a missing GUID, serial or adapter list leaves the others
// usable. Nothing is cached: each call reads the facts anew.
MachineFingerprint collect_machine_fingerprint() {
  const auto facts = machine_facts();
  MachineFingerprint fingerprint;
  if (const auto guid = facts->machine_guid(); guid && platform::is_valid_utf8(*guid)) {
    // Trimmed and lower-cased before the length test, so surrounding white space does not count
    // towards the 8 to 64 bytes, and the same GUID in another case gives the same fingerprint.
    std::string normalised = to_lower_unicode(trim_unicode_white_space(*guid));
    if (normalised.size() >= 8 && normalised.size() <= 64) fingerprint.mg = std::move(normalised);
  }
  // Zero counts as no serial. Others are padded to eight digits: 0x1A2B becomes "00001a2b".
  if (const auto serial = facts->system_volume_serial(); serial && *serial != 0) {
    fingerprint.vs = fmt::format("{:08x}", *serial);
  }
  if (const auto adapters = facts->network_adapters()) {
    for (const platform::NetworkAdapter& adapter : *adapters) {
      if (!adapter_counts(adapter)) continue;
      std::string hex;
      for (const uint8_t byte : adapter.physical_address) hex += fmt::format("{:02x}", byte);
      fingerprint.mac.push_back(std::move(hex));
    }
    // The order of these steps matters. Sorting makes the result independent of the order in which
    // the system lists adapters, and std::unique removes only neighbouring duplicates, so it needs
    // sorted input. Cutting comes last, so duplicates do not use up places: of five distinct
    // addresses, the four lowest stay.
    std::sort(fingerprint.mac.begin(), fingerprint.mac.end());
    fingerprint.mac.erase(std::unique(fingerprint.mac.begin(), fingerprint.mac.end()), fingerprint.mac.end());
    if (fingerprint.mac.size() > 4) fingerprint.mac.resize(4);
  }
  fingerprint.hw = fingerprint.mg.has_value();
  return fingerprint;
}

// "hw" is not counted when deciding whether there is anything to send, as it only repeats whether
// the GUID is present. Once another member exists it is always written, so a fingerprint with just
// a serial carries "vs" and a false "hw".
std::optional<std::string> encode_fingerprint_header(const MachineFingerprint& fingerprint) {
  if (!fingerprint.mg && !fingerprint.vs && fingerprint.mac.empty()) return std::nullopt;
  records::Writer w;
  w.begin_object();
  if (fingerprint.mg) {
    w.key("mg");
    w.string(*fingerprint.mg);
  }
  if (fingerprint.vs) {
    w.key("vs");
    w.string(*fingerprint.vs);
  }
  if (!fingerprint.mac.empty()) {
    w.key("mac");
    w.begin_array();
    for (const std::string& mac : fingerprint.mac) w.string(mac);
    w.end_array();
  }
  w.key("hw");
  w.boolean(fingerprint.hw);
  w.end_object();
  return base64url_unpadded(w.take());
}

// Answers true only on proof: this machine's GUID must be known and the id must be "win-" followed
// by hex groups of 8, 4, 4, 4 and 12 digits. Ids in mint_device_id's fallback forms fail the shape
// test and are kept: in "win-00001a2b-nomac" the first group fits, but "nomac" has five characters
// where four are needed.
bool device_id_belongs_elsewhere(std::string_view device_id) {
  const MachineFingerprint fingerprint = collect_machine_fingerprint();
  if (!fingerprint.mg || fingerprint.mg->empty()) return false;
  if (!device_id.starts_with("win-")) return false;
  std::string_view rest = device_id.substr(4);
  constexpr std::array<std::size_t, 5> kLengths = {8, 4, 4, 4, 12};
  std::size_t part = 0;
  while (true) {
    const std::size_t dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    // The count is tested first, so a sixth group is refused before kLengths is read past its end.
    // Too few groups are caught after the loop.
    if (part >= kLengths.size() || piece.size() != kLengths[part] ||
        !std::all_of(piece.begin(), piece.end(), is_ascii_hex))
      return false;
    ++part;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (part != kLengths.size()) return false;
  // Case is ignored because the fingerprint's GUID is lower-cased while mint_device_id writes the
  // GUID as the system gives it. An exact comparison would reject this machine's own id whenever
  // its GUID has capitals.
  return !platform::equal_ignoring_ascii_case(device_id, fmt::format("win-{}", *fingerprint.mg));
}

// Depends on the machine's facts alone, with no random part, so minting again under unchanged
// facts gives the same id. The fallbacks go from serial with adapter, as in "win-00001a2b-nomac"
// when no adapter counts, to adapter alone, to a fixed text that all machines without any of these
// facts share.
std::string mint_device_id() {
  const MachineFingerprint fingerprint = collect_machine_fingerprint();
  if (const auto guid = machine_facts()->machine_guid(); guid && platform::is_valid_utf8(*guid)) {
    return fmt::format("win-{}", *guid);
  }
  if (fingerprint.vs) {
    const std::string mac = fingerprint.mac.empty() ? std::string("nomac") : fingerprint.mac.front();
    return fmt::format("win-{}", fmt::format("{}-{}", *fingerprint.vs, mac));
  }
  if (!fingerprint.mac.empty()) return fmt::format("win-{}", fmt::format("mac-{}", fingerprint.mac.front()));
  return "win-unidentified";
}

std::string device_identity(const store::Db& db) {
  // Held from reading to storing, so two callers cannot both find no id and each store one; the
  // second finds what the first stored.
  store::DbLock lock = store::lock_db(db);
  const auto stored = store::load_device_id(lock.connection());
  if (stored) {
    if (!device_id_belongs_elsewhere(*stored)) return *stored;
    platform::log_warn(kLogTarget, "device id {} is not this machine's — re-minting", *stored);
  }
  // A failure to store is ignored and the id is used anyway. The next call then mints again, with
  // the same result as long as the machine's facts have not changed.
  std::string minted = mint_device_id();
  (void)store::store_device_id(lock.connection(), minted);
  return minted;
}

// Trimming serves only to detect a blank name; a usable name is returned as the system gives it,
// with any surrounding white space.
std::string device_name() {
  const auto name = machine_facts()->computer_name();
  if (name && platform::is_valid_utf8(*name) && !trim_unicode_white_space(*name).empty()) return *name;
  return "Linux PC";
}

std::string device_model() {
  const auto model = machine_facts()->computer_model();
  if (model && platform::is_valid_utf8(*model) && !trim_unicode_white_space(*model).empty()) return *model;
  return device_name();
}

// Without a product name the display version is not reported either; without a display version the
// product name stands alone.
std::optional<std::string> windows_os_version() {
  const auto facts = machine_facts();
  const auto product = facts->os_product_name();
  if (!product) return std::nullopt;
  const auto display = facts->os_display_version();
  if (display && !display->empty()) return fmt::format("{} {}", *product, *display);
  return product;
}

// ---- sign-in state ---------------------------------------------------------------------------------------

std::shared_ptr<platform::SecretStore> secret_store() {
  SecretStoreHolder& holder = secret_store_holder();
  std::lock_guard lock(holder.mutex);
  if (!holder.store) {
    holder.store = platform::make_system_secret_store(
        [](std::string_view warning) { platform::log_warn(kLogTarget, "{}", warning); });
  }
  return holder.store;
}

// Passing null makes the next secret_store call create the system's store again. Callers that
// already hold the earlier store keep using it.
void use_secret_store(std::shared_ptr<platform::SecretStore> store) {
  SecretStoreHolder& holder = secret_store_holder();
  std::lock_guard lock(holder.mutex);
  holder.store = std::move(store);
}

// As a failing store looks the same as an empty one, auth_context answers "not_authenticated"
// while the store cannot be read, even though the account row is still there.
std::optional<std::string> load_cloud_token() {
  auto token = secret_store()->read_secret(tallowen::config::kIdentifier, kTokenUser);
  if (!token) return std::nullopt;
  return std::move(*token);
}

void delete_cloud_token() { (void)secret_store()->delete_secret(tallowen::config::kIdentifier, kTokenUser); }

Result<records::PublicUser> store_sign_in(const store::Db& db, const records::AuthResponse& response,
                                          uint64_t sequence) {
  std::lock_guard auth(AUTH_LOCK);
  // A newer attempt has taken a higher number, so a slow reply to an older one stops here, before
  // any counter, token or row is touched.
  if (sequence != SIGN_IN_SEQUENCE.load()) return tallowen::fail("account_changed");
  // Raised before the token is replaced, so errors of requests sent in the earlier period no
  // longer match and map_api_error answers "account_changed" for them. With the period at 3, a
  // late 401 carrying 3 finds 4 and cannot sign the new account out.
  AUTH_GENERATION.fetch_add(1);
  store::LOCAL_DATA_EPOCH.fetch_add(1);
  auto written = secret_store()->write_secret(tallowen::config::kIdentifier, kTokenUser, response.token);
  if (!written) {
    const std::string_view prefix = written.error().kind == platform::SecretStoreError::Kind::unavailable
                                        ? "credential store unavailable"
                                        : "credential store write failed";
    return tallowen::fail(fmt::format("{}: {}", prefix, written.error().message));
  }
  store::DbLock lock = store::lock_db(db);
  if (auto saved = store::save_account_row(lock.connection(), response.user.id, response.user.email); !saved) {
    // Without its account row the new token must not stay, or it could be paired with the row of
    // whoever was signed in before.
    delete_cloud_token();
    return tallowen::fail(std::move(saved.error()));
  }
  return response.user;
}

namespace {

// The account row, read under the database lock alone.
std::optional<store::AccountRow> stored_account_row(const store::Db& db) {
  const store::DbLock lock = store::lock_db(db);
  return store::load_account_row(lock.connection());
}

}  // namespace

// Row, counter and token are read under one hold of AUTH_LOCK, so they belong to the same period;
// reading them separately could pair one account's id with another's token.
Result<AuthContext> auth_context(const store::Db& db) {
  std::lock_guard auth(AUTH_LOCK);
  auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  std::optional<store::AccountRow> row = stored_account_row(db);
  if (!row) return tallowen::fail("not_authenticated");
  return AuthContext{std::move(row->user_id), AUTH_GENERATION.load(), std::move(*token)};
}

// The answer holds for the moment of the check, as AUTH_LOCK is released on return. Code that must
// act while the answer is still true holds the lock itself and calls check_scope_locked.
Status ensure_same_session(const store::Db& db, const AuthContext& context) {
  std::lock_guard auth(AUTH_LOCK);
  return check_scope_locked(db, context.user_id, context.generation);
}

Status check_scope_locked(const store::Db& db, std::string_view user_id, uint64_t generation) {
  const std::optional<store::AccountRow> row = stored_account_row(db);
  const bool token_stored = load_cloud_token().has_value();
  // Each test catches a case the others miss. sign_out_locally leaves the counter and the row
  // alone, so only the missing token shows it. Signing in again as the same user leaves a token
  // and the same user id, so only the raised generation shows that.
  if (!token_stored || generation != AUTH_GENERATION.load() || !row || row->user_id != user_id) {
    return tallowen::fail("account_changed");
  }
  return {};
}

Status check_data_owner_locked(store::Connection& connection, std::string_view user_id) {
  const auto owner = store::load_data_owner(connection);
  if (!owner || *owner != user_id) return tallowen::fail("account_not_reconciled");
  return {};
}

// Keeps a late error from harming a newer session. When two requests of one session both get a
// 401, the first deletes the token and returns "unauthorized"; the second finds no matching token
// and returns "account_changed", with no second sign-out event. An error without a token cannot be
// tied to a period, so it is judged against the current account.
std::string map_api_error(const store::Db& db, runtime::EventSink& events, const ApiError& error) {
  std::lock_guard auth(AUTH_LOCK);
  if (!error.token) return handle_auth_error(db, events, error);
  if (error.generation == AUTH_GENERATION.load()) {
    const auto current = load_cloud_token();
    if (current && *current == *error.token) return handle_auth_error(db, events, error);
  }
  return "account_changed";
}

// The coded cases depend on order: the 403 with "EMAIL_NOT_VERIFIED" must come before the general
// 403, which would otherwise swallow it. Neither 403 ends the session. A 404 with another code or
// none, like any other status including 0, just passes its message on.
std::string handle_auth_error(const store::Db& db, runtime::EventSink& events, const ApiError& error) {
  if (error.status == 403 && error.code == "EMAIL_NOT_VERIFIED") {
    const std::optional<store::AccountRow> row = stored_account_row(db);
    const nlohmann::json payload = {
        {"generation", error.token ? nlohmann::json(error.generation) : nlohmann::json()},
        {"userId", row ? nlohmann::json(row->user_id) : nlohmann::json()}};
    events.emit("email-not-verified", payload);
    return "email_not_verified";
  }
  if (error.status == 403) return error.message;
  if (error.status == 404 && error.code == "ACCOUNT_NOT_FOUND") {
    forget_deleted_account(db, events, "request");
    return "unauthorized";
  }
  if (error.status == 401) {
    sign_out_locally(events, error.message);
    return "unauthorized";
  }
  return error.message;
}

void sign_out_locally(runtime::EventSink& events, std::string_view reason) {
  delete_cloud_token();
  platform::log_warn(kLogTarget, "cloud session ended ({}) — token cleared, local enforcement kept", reason);
  events.emit("cloud-signed-out", nlohmann::json(std::string(reason)));
}

namespace {

// The store's part of forgetting a deleted account, in one transaction.
Status remove_deleted_account_data(store::Connection& connection) {
  auto transaction = store::Transaction::begin(connection);
  if (!transaction) return tallowen::fail(std::move(transaction.error()));
  if (auto status = store::wipe_user_data(connection); !status) return status;
  if (auto status = store::store_data_owner(connection, ""); !status) return status;
  if (auto status = store::delete_account_row(connection); !status) return status;
  return transaction->commit();
}

}  // namespace

void forget_deleted_account(const store::Db& db, runtime::EventSink& events, std::string_view context) {
  {
    // The inner block releases the database lock before the sign-out, so the secret store and the
    // event sink are not called while it is held.
    store::DbLock lock = store::lock_db(db);
    if (auto removed = remove_deleted_account_data(lock.connection()); !removed) {
      platform::log_warn(kLogTarget, "{}: the deleted account's data could not be removed: {}", context,
                         removed.error());
    }
  }
  sign_out_locally(events, "account deleted");
}

// `authenticated` needs both token and row, but the user's id and email are filled in from the row
// alone. After a 401 the token is gone and the row remains, so the state names the user with
// `authenticated` false.
records::AuthState read_auth_state(const store::Db& db) {
  std::lock_guard auth(AUTH_LOCK);
  const std::optional<store::AccountRow> row = stored_account_row(db);
  const bool token_stored = load_cloud_token().has_value();
  records::AuthState state;
  state.generation = AUTH_GENERATION.load();
  state.authenticated = token_stored && row.has_value();
  if (row) {
    state.user_id = row->user_id;
    state.email = row->email;
  }
  return state;
}

std::string auth_status(const store::Db& db) { return records::auth_state_to_json(read_auth_state(db)); }

}  // namespace tallowen::cloud
