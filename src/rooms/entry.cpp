#include "rooms/entry.hpp"

#include "cloud/request.hpp"
#include "rooms/state_store.hpp"

namespace app_lib::friend_focus {

namespace {

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence starts one.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

Result<std::optional<std::string>> normalize_room_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>{};
  const std::string_view trimmed = cloud::trim_unicode_white_space(*name);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (character_count(trimmed) > kMaxNameCharacters) return tallowen::fail("Names must be 40 characters or fewer.");
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::string> normalize_invite_code(std::string_view code) {
  std::string normalized(cloud::trim_unicode_white_space(code));
  for (char& c : normalized)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  bool valid = normalized.size() == 8;
  for (char c : normalized) valid = valid && kInviteAlphabet.find(c) != std::string_view::npos;
  if (!valid) return tallowen::fail("Enter the 8-character invite code.");
  return normalized;
}

Result<std::string> friend_focus_preview(const RoomServices& services, std::string_view code) {
  auto account_id = room_account_id(services.db);
  if (!account_id) return tallowen::fail(std::move(account_id.error()));
  auto normalized = normalize_invite_code(code);
  if (!normalized) return tallowen::fail(std::move(normalized.error()));
  auto reply = send_room_request(services, *account_id, "/friend-focus/invitations/" + *normalized, std::nullopt);
  if (!reply) return tallowen::fail(std::move(reply.error().message));
  nlohmann::json member = nullptr;
  if (reply->is_object() && reply->contains("invitation")) member = (*reply)["invitation"];
  const auto invitation = records::invitation_from_value(member);
  if (!invitation) return tallowen::fail("Invalid invitation response.");
  return records::invitation_response(*invitation);
}

}  // namespace app_lib::friend_focus
