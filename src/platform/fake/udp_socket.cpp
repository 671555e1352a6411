#include "platform/fake/udp_socket.hpp"

#include <algorithm>
#include <stdexcept>

namespace tallowen::platform {

void FakeUdpSocket::script(ScriptedReceive next) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(next));
}

Result<std::size_t> FakeUdpSocket::receive(const Event& stop, std::span<ReceiveSlot> slots) {
  {
    std::unique_lock lock(mutex_);
    if (!script_.empty() && !stop.is_set()) {
      ScriptedReceive next = std::move(script_.front());
      script_.pop_front();
      changed_.notify_all();
      if (next.throws) throw std::runtime_error("scripted receive failure");
      if (!next.error.empty()) return fail(next.error);
      // One receive per call, so that failures and datagrams keep their order around a batch.
      ReceiveSlot& slot = slots.front();
      slot.kind = next.kind;
      slot.sender = next.sender;
      slot.size = std::min(next.bytes.size(), slot.buffer.size());
      std::copy_n(next.bytes.begin(), slot.size, slot.buffer.begin());
      return 1;
    }
  }
  stop.wait();
  return 0;
}

void FakeUdpSocket::send(std::span<const OutgoingDatagram> datagrams) {
  std::lock_guard lock(mutex_);
  for (const OutgoingDatagram& datagram : datagrams) {
    sent_.push_back(SentDatagram{{datagram.bytes.begin(), datagram.bytes.end()}, datagram.to});
  }
  changed_.notify_all();
}

bool FakeUdpSocket::wait_until_done(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return script_.empty() && sent_.size() >= count; });
}

std::vector<SentDatagram> FakeUdpSocket::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace tallowen::platform
