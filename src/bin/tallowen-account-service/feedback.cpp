#include "bin/tallowen-account-service/feedback.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tallowen::account_service {

namespace {

// The text a field holds, trimmed of ASCII white space; none when it is not a string.
std::optional<std::string> trimmed_text(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

Reply not_found() { return error_reply(404, "Feature request not found.", "NOT_FOUND"); }

}  // namespace

nlohmann::json FeedbackBoard::entry(const Request& request, std::string_view user_id) const {
  return {{"id", request.id},
          {"title", request.title},
          {"body", request.body},
          {"status", request.status},
          {"voteCount", request.voters.size()},
          {"hasVoted", request.voters.contains(std::string(user_id))},
          {"createdAt", request.sequence}};
}

Reply FeedbackBoard::list(std::string_view user_id, std::string_view sort) {
  std::lock_guard lock(mutex_);
  std::vector<const Request*> order;
  for (const auto& [id, request] : requests_) order.push_back(&request);
  const bool top = sort != "new";
  std::sort(order.begin(), order.end(), [top](const Request* a, const Request* b) {
    if (top && a->voters.size() != b->voters.size()) return a->voters.size() > b->voters.size();
    return a->sequence > b->sequence;
  });
  nlohmann::json listed = nlohmann::json::array();
  for (const Request* request : order) listed.push_back(entry(*request, user_id));
  return Reply{200, nlohmann::json{{"requests", std::move(listed)}}};
}

Reply FeedbackBoard::submit(std::string_view user_id, const nlohmann::json& body) {
  const auto title = trimmed_text(body, "title");
  if (!title || title->size() < kMinTitle) return error_reply(400, "The title is too short.", "INVALID_TITLE");
  if (title->size() > kMaxTitle) return error_reply(400, "The title is too long.", "INVALID_TITLE");
  const auto text = body.contains("body") ? trimmed_text(body, "body") : std::optional<std::string>("");
  if (!text) return error_reply(400, "The description must be text.", "INVALID_BODY");
  if (text->size() > kMaxBody) return error_reply(400, "The description is too long.", "INVALID_BODY");
  const std::string client_id = trimmed_text(body, "clientRequestId").value_or("");

  std::lock_guard lock(mutex_);
  if (!client_id.empty()) {
    for (const auto& [id, request] : requests_) {
      if (request.author == user_id && request.client_request_id == client_id)
        return Reply{200, nlohmann::json{{"request", entry(request, user_id)}}};
    }
  }
  Request request;
  request.sequence = next_sequence_++;
  request.id = fmt::format("fr-{}", request.sequence);
  request.author = std::string(user_id);
  request.client_request_id = client_id;
  request.title = *title;
  request.body = *text;
  const auto [stored, added] = requests_.emplace(request.id, std::move(request));
  return Reply{201, nlohmann::json{{"request", entry(stored->second, user_id)}}};
}

Reply FeedbackBoard::vote(std::string_view user_id, std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(std::string(id));
  if (found == requests_.end()) return not_found();
  found->second.voters.emplace(user_id);
  return Reply{200, nlohmann::json{{"voteCount", found->second.voters.size()}, {"hasVoted", true}}};
}

Reply FeedbackBoard::unvote(std::string_view user_id, std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(std::string(id));
  if (found == requests_.end()) return not_found();
  found->second.voters.erase(std::string(user_id));
  return Reply{200, nlohmann::json{{"voteCount", found->second.voters.size()}, {"hasVoted", false}}};
}

}  // namespace tallowen::account_service
