// The feature-request board's part of the service's saved data.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "bin/tallowen-account-service/feedback.hpp"

namespace tallowen::account_service {

nlohmann::json FeedbackBoard::saved() const {
  std::lock_guard lock(mutex_);
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& [id, request] : requests_) {
    requests.push_back({{"id", request.id},
                        {"author", request.author},
                        {"client_request_id", request.client_request_id},
                        {"title", request.title},
                        {"body", request.body},
                        {"status", request.status},
                        {"sequence", request.sequence},
                        {"voters", request.voters}});
  }
  return {{"next_sequence", next_sequence_}, {"requests", std::move(requests)}};
}

FeedbackBoard::Request FeedbackBoard::saved_request(const nlohmann::json& entry) {
  Request request;
  request.id = entry.at("id").get<std::string>();
  request.author = entry.at("author").get<std::string>();
  request.client_request_id = entry.at("client_request_id").get<std::string>();
  request.title = entry.at("title").get<std::string>();
  request.body = entry.at("body").get<std::string>();
  request.status = entry.at("status").get<std::string>();
  request.sequence = entry.at("sequence").get<uint64_t>();
  request.voters = entry.at("voters").get<std::set<std::string>>();
  return request;
}

bool FeedbackBoard::reads_as_saved_request(const nlohmann::json& entry) {
  try {
    return !saved_request(entry).id.empty();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::vector<std::string> FeedbackBoard::restore(const nlohmann::json& saved) {
  std::lock_guard lock(mutex_);
  requests_.clear();
  next_sequence_ = 1;
  std::vector<std::string> skipped;
  if (!saved.is_object()) return skipped;
  if (const auto next = saved.find("next_sequence"); next != saved.end() && next->is_number_unsigned())
    next_sequence_ = std::max(next_sequence_, next->get<uint64_t>());
  if (!saved.contains("requests") || !saved.at("requests").is_array()) return skipped;
  std::size_t index = 0;
  for (const nlohmann::json& entry : saved.at("requests")) {
    const std::size_t at = index++;
    try {
      Request request = saved_request(entry);
      if (request.id.empty() || requests_.contains(request.id)) {
        skipped.push_back(fmt::format("feature request {}: no id, or one already taken", at));
        continue;
      }
      // A later request must never reuse a kept id.
      next_sequence_ = std::max(next_sequence_, request.sequence + 1);
      requests_.emplace(request.id, std::move(request));
    } catch (const nlohmann::json::exception& error) {
      skipped.push_back(fmt::format("feature request {}: {}", at, error.what()));
    }
  }
  return skipped;
}

}  // namespace tallowen::account_service
