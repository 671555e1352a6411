#include "support/scripted_http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tallowen::test {

namespace {

// The request is complete once its head has ended and Content-Length bytes of body followed.
bool request_complete(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t length = 0;
  std::string head = bytes.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(head.substr(at + 17));
  }
  return bytes.size() >= head_end + 4 + length;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(Script script)
    : script_(std::move(script)), listener_([this](int fd) {
        std::lock_guard lock(mutex_);
        received_.emplace_back();
        return std::function<void()>([this, fd, index = received_.size() - 1] { serve(fd, index); });
      }) {}

std::string ScriptedHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

std::vector<std::string> ScriptedHttpServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ScriptedHttpServer::serve(int fd, std::size_t index) {
  std::string bytes;
  char buffer[4096];
  while (!request_complete(bytes) && wait_readable(fd, listener_.wake_fd())) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    received_[index] = bytes;
  }
  if (request_complete(bytes) && !script_.reply.empty()) {
    (void)!::send(fd, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL);
  }
  if (script_.hold_open || !request_complete(bytes)) {
    // Silent until the test ends (or the client gives up and closes).
    while (wait_readable(fd, listener_.wake_fd())) {
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tallowen::test
