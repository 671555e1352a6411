// The X display's clipboard as another program on the desktop reads it: asks the owner of the CLIPBOARD selection
// (or of another one, such as PRIMARY: what is selected) for a type ("image/png") and collects the answer, in one
// piece or in the INCR protocol's chunks for a large one. Each request carries a server time of its own, which the
// answer repeats: a late answer to a request given up on is not taken for the answer to a later one.
#pragma once

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/result.hpp"

namespace tallowen::test {

class XClipboard {
 public:
  explicit XClipboard(const std::string& display, const std::string& selection = "CLIPBOARD")
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    selection_ = atom(selection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection_);
  }
  ~XClipboard() { xcb_disconnect(connection_); }
  XClipboard(const XClipboard&) = delete;
  XClipboard& operator=(const XClipboard&) = delete;

  // The selection's content as `type`, or why there is none (no owner, another type, no answer in time).
  Result<std::string> read(const std::string& type, std::chrono::milliseconds limit) {
    if (xcb_connection_has_error(connection_) != 0) return fail("cannot connect to the X display");
    const xcb_atom_t wanted = atom(type);
    const xcb_atom_t into = atom("TALLOWEN_TEST_CLIPBOARD");
    const xcb_atom_t incremental = atom("INCR");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto asked_at = request_time(deadline);
    if (!asked_at) return fail(fmt::format("no time from the X server within {} ms", limit.count()));
    xcb_convert_selection(connection_, window_, selection_, wanted, into, *asked_at);
    xcb_flush(connection_);
    bool chunked = false;
    std::string content;
    while (true) {
      auto event = next_event(deadline);
      if (!event) return fail(fmt::format("no answer from the selection for {} within {} ms", type, limit.count()));
      const uint8_t kind = event->response_type & 0x7f;
      if (kind == XCB_SELECTION_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->time != *asked_at) continue;  // the answer to an earlier request, given up on
        if (notify->property == XCB_NONE) return fail(fmt::format("the selection holds no {}", type));
        auto part = take_property(into);
        if (!part) return fail(part.error());
        if (part->first != incremental) return std::move(part->second);
        chunked = true;  // the owner now sends the content in chunks, each announced by a property change
      } else if (kind == XCB_PROPERTY_NOTIFY && chunked) {
        const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (changed->atom != into || changed->state != XCB_PROPERTY_NEW_VALUE) continue;
        auto part = take_property(into);
        if (!part) return fail(part.error());
        if (part->second.empty()) return content;
        content += part->second;
      }
    }
  }

 private:
  struct FreeEvent {
    void operator()(xcb_generic_event_t* event) const { std::free(event); }
  };
  using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

  xcb_atom_t atom(const std::string& name) {
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection_, cookie, nullptr), &std::free);
    return reply ? reply->atom : XCB_NONE;
  }

  // A server time of this request's own, from the notice of an empty append to a property of the window (the
  // ICCCM's way to get one); asked again while the server's clock still shows the previous request's millisecond.
  std::optional<xcb_timestamp_t> request_time(std::chrono::steady_clock::time_point deadline) {
    const xcb_atom_t clock = atom("TALLOWEN_TEST_TIME");
    while (true) {
      xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, clock, XCB_ATOM_STRING, 8, 0, nullptr);
      xcb_flush(connection_);
      while (true) {
        auto event = next_event(deadline);
        if (!event) return std::nullopt;
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;  // answers to requests given up on
        const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (changed->atom != clock) continue;
        if (changed->time == last_request_time_) break;
        last_request_time_ = changed->time;
        return changed->time;
      }
    }
  }

  Event next_event(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (auto* event = xcb_poll_for_event(connection_)) return Event(event);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || xcb_connection_has_error(connection_) != 0) return nullptr;
      pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
  }

  // The property's type and its whole value, read and then deleted (which asks an INCR owner for the next chunk).
  Result<std::pair<xcb_atom_t, std::string>> take_property(xcb_atom_t property) {
    std::string value;
    xcb_atom_t type = XCB_NONE;
    uint32_t offset = 0;
    while (true) {
      auto cookie = xcb_get_property(connection_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 16);
      std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(connection_, cookie, nullptr), &std::free);
      if (!reply) return fail("the selection's answer could not be read");
      type = reply->type;
      const auto length = xcb_get_property_value_length(reply.get());
      value.append(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
      offset += static_cast<uint32_t>(length) / 4;
      if (reply->bytes_after == 0) break;
    }
    xcb_delete_property(connection_, window_, property);
    xcb_flush(connection_);
    return std::make_pair(type, std::move(value));
  }

  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = XCB_NONE;
  xcb_timestamp_t last_request_time_ = XCB_CURRENT_TIME;
};

}  // namespace tallowen::test
