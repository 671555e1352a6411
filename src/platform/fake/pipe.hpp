// Test double of a pipe stream: hands out scripted chunks, then the end of the stream or a read failure, and
// keeps what is written (or refuses it).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe.hpp"

namespace tallowen::platform {

struct PipeScript {
  std::vector<std::string> chunks;         // what the peer sends, in pieces
  std::optional<std::string> read_error;   // after the chunks; none means the end of the stream
  std::optional<std::string> write_error;  // every write fails with this text
  std::optional<PeerCredentials> peer;
};

class ScriptedPipeStream final : public PipeStream {
 public:
  explicit ScriptedPipeStream(PipeScript script) : script_(std::move(script)) {}

  Result<std::size_t> read_some(std::span<char> buffer) override;
  Status write_all(std::string_view bytes) override;
  std::optional<PeerCredentials> peer() const override { return script_.peer; }
  void cancel() override { cancelled_ = true; }

  const std::string& written() const { return written_; }
  std::size_t bytes_read() const { return bytes_read_; }

 private:
  PipeScript script_;
  std::size_t chunk_ = 0;
  std::size_t offset_ = 0;
  std::size_t bytes_read_ = 0;
  std::string written_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tallowen::platform
