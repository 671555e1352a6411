#include "dns/sink_loop.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "dns/sink_probe.hpp"
#include "dns/sink_wire.hpp"

namespace tallowen::dns {

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::chrono::milliseconds kReceiveFailurePause{200};

// Receive buffers and replies for one batch, allocated once per loop.
struct Batch {
  std::vector<uint8_t> buffers = std::vector<uint8_t>(kBatch * kReceiveBufferSize, 0);
  std::array<platform::ReceiveSlot, kBatch> slots{};
  std::array<SinkAnswer, kBatch> answers{};
  std::array<platform::OutgoingDatagram, kBatch> replies{};

  Batch() {
    for (std::size_t i = 0; i < kBatch; ++i) {
      slots[i].buffer = std::span<uint8_t>(buffers.data() + i * kReceiveBufferSize, kReceiveBufferSize);
    }
  }
};

void count(SinkStats& stats, SinkCategory category) {
  switch (category) {
    case SinkCategory::sunk:
      stats.sunk.fetch_add(1, std::memory_order_relaxed);
      break;
    case SinkCategory::nodata:
      stats.nodata.fetch_add(1, std::memory_order_relaxed);
      break;
    case SinkCategory::refused:
      stats.refused.fetch_add(1, std::memory_order_relaxed);
      break;
    case SinkCategory::malformed:
      stats.malformed.fetch_add(1, std::memory_order_relaxed);
      break;
    case SinkCategory::no_reply:
      break;
  }
}

// A probe name is noted whatever the answer; its first label is 24 bytes long, which rules out most
// datagrams before they are parsed a second time.
void note_probe(std::span<const uint8_t> message, SinkStats& stats) {
  if (message.size() <= kHeaderSize || message[kHeaderSize] != kProbeLabelLength) return;
  const std::optional<QueryName> name = parse_query(message);
  if (!name) return;
  if (const std::optional<uint64_t> nonce = name_is_probe(name->text())) stats.last_probe.store(*nonce);
}

}  // namespace

void sink_loop(platform::UdpSocket& socket, const LiveRootsCell& roots, SinkStats& stats,
               const platform::Event& stop, const SinkLoopOptions& options) {
  const auto batch = std::make_unique<Batch>();
  const CoverageTest covers = [&roots, every_name = options.every_name](std::string_view name) {
    return roots.covers(every_name, name);
  };
  while (true) {
    const Result<std::size_t> received = socket.receive(stop, batch->slots);
    if (!received) {
      if (options.write_log) options.write_log(fmt::format("sink recv failed: {}; pausing 200 ms", received.error()));
      if (options.pause) {
        options.pause(kReceiveFailurePause);
      } else {
        stop.wait_for(kReceiveFailurePause);
      }
      continue;
    }
    if (*received == 0) return;  // stopped

    std::size_t replies = 0;
    for (std::size_t i = 0; i < *received; ++i) {
      const platform::ReceiveSlot& slot = batch->slots[i];
      if (slot.kind != platform::ReceiveKind::datagram) {
        stats.malformed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const std::span<const uint8_t> message(slot.buffer.data(), slot.size);
      SinkAnswer& answer = batch->answers[replies];
      answer = answer_query(message, covers);
      note_probe(message, stats);
      count(stats, answer.category);
      if (answer.size != 0) batch->replies[replies++] = platform::OutgoingDatagram{answer.reply(), slot.sender};
    }
    if (replies != 0) socket.send(std::span(batch->replies.data(), replies));
  }
}

}  // namespace tallowen::dns
