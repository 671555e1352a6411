#include "platform/icon_helper.hpp"

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/process_table.hpp"

namespace tallowen::platform {

namespace {

constexpr int kLargestSize = 1024;

void write_record(std::string_view kind, std::string_view bytes) {
  const std::string header = fmt::format("{} {}\n", kind, bytes.size());
  std::fwrite(header.data(), 1, header.size(), stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// Reads the next record from `reply` at `offset`; none when the reply ends or is out of form there.
std::optional<Result<std::string>> next_record(std::string_view reply, std::size_t& offset) {
  const std::size_t space = reply.find(' ', offset);
  const std::size_t line_end = reply.find('\n', offset);
  if (space == std::string_view::npos || line_end == std::string_view::npos || space > line_end) return std::nullopt;
  const std::string_view kind = reply.substr(offset, space - offset);
  std::size_t length = 0;
  const char* digits_end = reply.data() + line_end;
  const auto [end, error] = std::from_chars(reply.data() + space + 1, digits_end, length);
  if (error != std::errc() || end != digits_end || (kind != "ok" && kind != "error")) return std::nullopt;
  if (length > reply.size() - line_end - 1) return std::nullopt;
  std::string bytes(reply.substr(line_end + 1, length));
  offset = line_end + 1 + length;
  if (kind == "ok") return Result<std::string>(std::move(bytes));
  return Result<std::string>(fail(std::move(bytes)));
}

// The helper's own address space is bounded, so that an image that decodes to gigabytes fails instead of taking
// the machine's memory. AddressSanitizer reserves terabytes of address space for itself: its builds go without.
void limit_own_address_space() {
#ifndef __SANITIZE_ADDRESS__
  const rlimit limit{kIconHelperAddressSpace, kIconHelperAddressSpace};
  static_cast<void>(::setrlimit(RLIMIT_AS, &limit));
#endif
}

}  // namespace

int serve_icon_rendering(IconRenderer renderer, std::string_view size_argument) {
  int size = 0;
  const auto [end, error] = std::from_chars(size_argument.data(), size_argument.data() + size_argument.size(), size);
  if (error != std::errc() || end != size_argument.data() + size_argument.size() || size < 1 || size > kLargestSize) {
    std::fprintf(stderr, "%s: the size must be a whole number from 1 to %d\n", kRenderIconsArgument.data(),
                 kLargestSize);
    return 2;
  }
  limit_own_address_space();
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::vector<std::filesystem::path> images;
  for (std::size_t start = 0; start < input.size();) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string::npos) break;  // an unended last path is not a request
    images.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  for (const Result<std::string>& rendered : renderer(images, size)) {
    if (rendered) {
      write_record("ok", *rendered);
    } else {
      write_record("error", rendered.error());
    }
  }
  std::fflush(stdout);
  return 0;
}

std::vector<Result<std::string>> render_icons_with_program(const std::filesystem::path& program,
                                                           const std::vector<std::filesystem::path>& images,
                                                           int size) {
  std::vector<Result<std::string>> rendered;
  if (images.empty()) return rendered;
  ChildRequest request;
  request.argv = {program.string(), std::string(kRenderIconsArgument), std::to_string(size)};
  for (const std::filesystem::path& image : images) {
    request.stdin_bytes += image.string();
    request.stdin_bytes += '\0';
  }
  const Result<ChildResult> child = run_child(request);
  std::string why;
  if (!child) {
    why = child.error();
  } else {
    std::size_t offset = 0;
    while (rendered.size() < images.size()) {
      auto record = next_record(child->stdout_bytes, offset);
      if (!record) break;
      rendered.push_back(std::move(*record));
    }
    why = child->timed_out            ? "the icon helper ran out of time"
          : child->exit_code != 0     ? "the icon helper failed"
                                      : "the icon helper gave no answer";
  }
  while (rendered.size() < images.size())
    rendered.push_back(fail(fmt::format("render {}: {}", images[rendered.size()].string(), why)));
  return rendered;
}

std::vector<Result<std::string>> render_icons_in_child(const std::vector<std::filesystem::path>& images, int size) {
  auto program = current_executable_path();
  if (!program) {
    std::vector<Result<std::string>> failed;
    for (const std::filesystem::path& image : images)
      failed.push_back(fail(fmt::format("render {}: {}", image.string(), program.error())));
    return failed;
  }
  return render_icons_with_program(*program, images, size);
}

}  // namespace tallowen::platform
