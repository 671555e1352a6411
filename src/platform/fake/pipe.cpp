#include "platform/fake/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace tallowen::platform {

Result<std::size_t> ScriptedPipeStream::read_some(std::span<char> buffer) {
  if (cancelled_) return 0;
  while (chunk_ < script_.chunks.size() && offset_ == script_.chunks[chunk_].size()) {
    ++chunk_;
    offset_ = 0;
  }
  if (chunk_ == script_.chunks.size()) {
    if (script_.read_error) return fail(*script_.read_error);
    return 0;
  }
  const std::string& piece = script_.chunks[chunk_];
  const std::size_t count = std::min(buffer.size(), piece.size() - offset_);
  std::memcpy(buffer.data(), piece.data() + offset_, count);
  offset_ += count;
  bytes_read_ += count;
  return count;
}

Status ScriptedPipeStream::write_all(std::string_view bytes) {
  if (script_.write_error) return fail(*script_.write_error);
  written_.append(bytes);
  return {};
}

}  // namespace tallowen::platform
