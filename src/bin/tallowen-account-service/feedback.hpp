// The local account service's feature-request board, held in memory: signed-in accounts post requests, read
// the board newest first or by votes, and vote for a request or withdraw their vote (one vote per account).
// Every operation answers as the service would over HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/accounts.hpp"

namespace tallowen::account_service {

class FeedbackBoard {
 public:
  static constexpr std::size_t kMinTitle = 3;
  static constexpr std::size_t kMaxTitle = 120;
  static constexpr std::size_t kMaxBody = 2000;

  // GET /feedback?sort=new|top: {"requests": [...]}, each {"id","title","body","status","voteCount",
  // "hasVoted","createdAt"}; "new" newest first, anything else by votes, then newest first.
  Reply list(std::string_view user_id, std::string_view sort);
  // POST /feedback {"title","body","clientRequestId"}: 201 {"request": ...}; the same clientRequestId from the
  // same account answers the request it made before instead of posting it twice.
  Reply submit(std::string_view user_id, const nlohmann::json& body);
  // POST /feedback/{id}/vote: {"voteCount","hasVoted": true}; voting twice counts once.
  Reply vote(std::string_view user_id, std::string_view id);
  // DELETE /feedback/{id}/vote: {"voteCount","hasVoted": false}.
  Reply unvote(std::string_view user_id, std::string_view id);

  // What a restart keeps: every request with its votes. restore() replaces everything with what saved() gave; an
  // entry it cannot read is left out, and described in the answer (feedback_saved.cpp).
  nlohmann::json saved() const;
  std::vector<std::string> restore(const nlohmann::json& saved);
  // Whether an entry of the saved requests reads as restore() reads it.
  static bool reads_as_saved_request(const nlohmann::json& entry);

 private:
  struct Request {
    std::string id;
    std::string author;
    std::string client_request_id;
    std::string title;
    std::string body;
    std::string status = "under_review";
    uint64_t sequence = 0;
    std::set<std::string> voters;
  };

  nlohmann::json entry(const Request& request, std::string_view user_id) const;
  // One entry of the saved requests, read; nlohmann::json::exception when it does not read (feedback_saved.cpp).
  static Request saved_request(const nlohmann::json& entry);

  mutable std::mutex mutex_;
  uint64_t next_sequence_ = 1;
  std::map<std::string, Request> requests_;  // by id
};

}  // namespace tallowen::account_service
