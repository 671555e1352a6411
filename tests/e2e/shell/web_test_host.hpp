// The desktop application's backend behind loopback HTTP, for running the front end in a browser in tests:
// a Shell (so the same router, hooks and states serve it) whose "window" is any page loaded from it. The
// front end comes from the same fetch-asset function as in the desktop shell; a bridge script put into every
// HTML answer gives the page what the desktop shell gives it (window.__TALLOWEN__ and the "tallowen" message
// handler), carried as POST /__tallowen/message, and events arrive through Server-Sent Events from
// GET /__tallowen/events. Messages are checked by the desktop shell's own bridge reader.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/router.hpp"
#include "runtime/shell.hpp"
#include "runtime/assets.hpp"
#include "shell/bridge.hpp"

namespace tallowen::test {

// Page requests arrive on the HTTP server's threads, while commands run on the thread that built
// the host. A message handler queues its command in main_work_, and run_event_loop takes it out,
// runs it and so settles the promise the handler waits on. Events go the other way: emit puts them
// into one queue per open event stream, and each stream's provider writes its own queue out. One
// mutex and one condition variable serve both directions. Call build before the page loads, and
// keep run_event_loop running while the page sends commands.
class WebTestHost final : public tallowen::runtime::Shell {
 public:
  // The constructing thread is the main thread (run_event_loop runs there).
  WebTestHost() : main_thread_(std::this_thread::get_id()) {}
  ~WebTestHost() override {
    {
      // The flag is set under the mutex so that a stream between testing its condition and going
      // to sleep can't miss it. Setting it before stop lets waiting event streams end at once
      // instead of sitting out their 500 ms.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    // There is no thread to join if build was never called or failed before starting one.
    if (server_thread_.joinable()) server_thread_.join();
  }

  // "http://127.0.0.1:PORT" once built.
  const std::string& url() const { return url_; }

  Result<tallowen::runtime::BuildOutcome> build(const tallowen::runtime::Assembly& assembly) override {
    // Hooks, context, token and routes must all be in place before the server thread starts,
    // because the handlers read them without taking the mutex.
    hooks_ = assembly.hooks;
    context_ = assembly.context;
    auto token = tallowen::shell::new_launch_token();
    if (!token) return tallowen::fail(token.error());
    token_ = *token;
    serve_routes();
    // The system picks a free port, so the address is known only after binding; url_ stays empty
    // until then.
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return tallowen::fail("bind 127.0.0.1 failed");
    url_ = fmt::format("http://127.0.0.1:{}", port);
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost and the destructor's join would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tallowen::runtime::BuildOutcome::primary;
  }

  int run_event_loop() override {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return exit_code_ || !main_work_.empty(); });
      // An exit request wins over queued work, which then stays unrun. The code is never cleared,
      // so a request made before the loop starts makes it return at once.
      if (exit_code_) return *exit_code_;
      auto work = std::move(main_work_.front());
      main_work_.pop_front();
      // Work runs without the mutex, since it may call emit, run_when_idle or request_exit, which
      // lock the same non-recursive mutex.
      lock.unlock();
      work();
      lock.lock();
    }
  }

  void request_exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    // The event loop and the event streams wait on the same condition variable, so waking just one
    // could pick a stream and leave the loop asleep.
    changed_.notify_all();
  }

  void run_on_main_thread(std::function<void()> work) override {
    // On the main thread the work runs immediately, ahead of anything queued; waiting there for
    // queued work would block the loop that has to run it.
    if (std::this_thread::get_id() == main_thread_) {
      work();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      main_work_.push_back(std::move(work));
    }
    changed_.notify_all();
  }

  // Unlike run_on_main_thread, this queues even when called on the main thread, so the work starts
  // only after the current piece has returned.
  void run_when_idle(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      main_work_.push_back(std::move(work));
    }
    changed_.notify_all();
  }

  void emit(std::string_view name, const nlohmann::json& payload) override {
    const nlohmann::json event = {{"event", std::string(name)}, {"payload", payload}};
    {
      std::lock_guard lock(mutex_);
      for (auto& client : event_clients_) {
        // The dump has no line breaks, as JSON escapes those inside strings, so an event fits one
        // "data:" line. Invalid UTF-8 is replaced instead of throwing. With no stream open, the
        // event is dropped.
        client.push_back(event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
      }
    }
    changed_.notify_all();
  }

  // No window, tray or desktop around it: every such operation succeeds and does nothing.
  bool main_window_exists() override { return true; }
  Status create_main_window(const tallowen::runtime::MainWindowSpec&) override { return {}; }
  Status show_window() override { return {}; }
  Status unminimize_window() override { return {}; }
  Status focus_window() override { return {}; }
  Status hide_window() override { return {}; }
  Result<bool> window_visible() override { return true; }
  Status set_window_title(std::string_view) override { return {}; }
  Status create_tray(const tallowen::runtime::TraySpec&, std::function<void(Status)> answered) override {
    // The answer is queued, so on the main thread it comes after create_tray has returned, not
    // from inside the call.
    run_when_idle([answered = std::move(answered)] { answered({}); });
    return {};
  }
  bool tray_exists() override { return true; }
  Status set_tray_menu(const std::vector<tallowen::runtime::TrayMenuItem>&) override { return {}; }
  Status set_tray_icon(const std::optional<tallowen::runtime::TrayImage>&) override { return {}; }
  Status show_notification(std::string_view, std::string_view) override { return {}; }
  Status show_error_dialog(std::string_view, std::string_view) override { return {}; }
  Status shortcuts_available() override { return {}; }
  Result<std::string> parse_shortcut(std::string_view combination) override {
    return std::string(combination);
  }
  Status register_shortcut(std::string_view) override { return {}; }
  Status unregister_shortcut(std::string_view) override { return {}; }
  Status enable_autostart() override { return {}; }
  Status open_url(std::string_view) override { return {}; }
  Status reveal_in_folder(const std::filesystem::path&) override { return {}; }
  Result<std::optional<std::filesystem::path>> choose_file(const tallowen::runtime::FileDialogSpec&) override {
    return std::optional<std::filesystem::path>();  // cancelled
  }

 private:
  std::string bridge_script() const {
    // Doubled braces are fmt's escape for single ones; the one real placeholder takes the token,
    // dumped as JSON so that it arrives as a quoted JavaScript string.
    return fmt::format(R"((() => {{
  const token = {};
  Object.defineProperty(window, "__TALLOWEN__", {{ value: Object.freeze({{ token }}) }});
  const postMessage = (message) =>
    fetch("/__tallowen/message", {{
      method: "POST",
      headers: {{ "content-type": "application/json" }},
      body: JSON.stringify(message),
    }}).then((response) => response.text());
  window.webkit = {{ messageHandlers: {{ tallowen: {{ postMessage }} }} }};
  const events = new EventSource("/__tallowen/events");
  events.onmessage = (message) => {{
    const {{ event, payload }} = JSON.parse(message.data);
    if (typeof window.__tallowenEmit === "function") window.__tallowenEmit(event, payload);
  }};
}})();
)",
                       nlohmann::json(token_).dump());
  }

  // Runs one command through the hooks on the main thread and waits for its answer (generously).
  std::string invoke(tallowen::shell::InvokeRequest request) {
    auto answer = std::make_shared<std::promise<tallowen::runtime::CommandReply>>();
    // A promise throws if set twice, so the first answer counts and later ones are ignored.
    // Promise and flag are shared because an answer may still come after the wait below has given
    // up.
    auto settled = std::make_shared<std::once_flag>();
    std::future<tallowen::runtime::CommandReply> reply = answer->get_future();
    // Copied before the request is moved into the queued work, because the timeout message still
    // needs the name.
    const std::string command = request.command;
    run_on_main_thread([this, request = std::move(request), answer, settled]() mutable {
      tallowen::runtime::Invocation invocation{request.command, std::move(request.args),
                                          [answer, settled](tallowen::runtime::CommandReply result) {
                                            std::call_once(*settled, [&] { answer->set_value(std::move(result)); });
                                          }};
      // A false return means no route took the command, so its resolve can't be counted on and the
      // error is set here.
      if (!hooks_.invoke || !hooks_.invoke(std::move(invocation))) {
        std::call_once(*settled, [&] {
          answer->set_value(tallowen::fail(tallowen::app::command_not_found(request.command)));
        });
      }
    });
    if (reply.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return tallowen::shell::reply_with_error(fmt::format("command {} did not answer", command));
    const tallowen::runtime::CommandReply result = reply.get();
    return result ? tallowen::shell::reply_with_value(*result) : tallowen::shell::reply_with_error(result.error());
  }

  void serve_routes() {
    server_.Get("/__tallowen/bridge.js", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(bridge_script(), "text/javascript");
    });
    server_.Post("/__tallowen/message", [this](const httplib::Request& request, httplib::Response& response) {
      auto message = tallowen::shell::read_page_message(request.body, token_);
      std::string reply;
      if (!message) {
        // Refused messages and failed commands also travel as a normal HTTP 200 reply, with the
        // error inside the body.
        reply = tallowen::shell::reply_with_error(message.error());
      } else if (auto* command = std::get_if<tallowen::shell::InvokeRequest>(&*message)) {
        reply = invoke(std::move(*command));
      } else if (std::holds_alternative<tallowen::shell::WindowRequest>(*message)) {
        reply = tallowen::shell::reply_with_value("null");
      } else {
        // The remaining kind of message is answered with the version as a JSON string: 0.3.53 is
        // sent as "0.3.53", quotes included.
        reply = tallowen::shell::reply_with_value(nlohmann::json(context_.version).dump());
      }
      response.set_content(reply, "application/json");
    });
    server_.Get("/__tallowen/events", [this](const httplib::Request&, httplib::Response& response) {
      // A list keeps this iterator valid while other streams are added or erased.
      std::list<std::deque<std::string>>::iterator client;
      {
        std::lock_guard lock(mutex_);
        client = event_clients_.emplace(event_clients_.end());
      }
      response.set_header("Cache-Control", "no-cache");
      response.set_chunked_content_provider(
          "text/event-stream",
          [this, client](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            // The wait is bounded so that an idle stream still reaches the write below about twice
            // a second.
            changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_ || !client->empty(); });
            // Returning false ends the stream.
            if (stopping_) return false;
            while (!client->empty()) {
              const std::string frame = "data: " + client->front() + "\n\n";
              client->pop_front();
              if (!sink.write(frame.data(), frame.size())) return false;
            }
            // A comment line now and then finds a browser that went away.
            return sink.write(":\n", 2);
          },
          [this, client](bool) {
            // Runs once the stream is finished, whichever side ended it, so emit stops filling a
            // queue nobody reads.
            std::lock_guard lock(mutex_);
            event_clients_.erase(client);
          });
    });
    // Registered last because the server tries patterns in order and this one matches every path,
    // including the bridge's own.
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      auto asset = tallowen::runtime::fetch_asset(context_.assets, request.path);
      if (!asset) {
        response.status = 404;
        return;
      }
      std::string body(asset->bytes.begin(), asset->bytes.end());
      if (asset->mime_type.starts_with("text/html")) {
        // The bridge script runs before any script of the page.
        const std::string tag = "<script src=\"/__tallowen/bridge.js\"></script>";
        // The tag goes right after "<head>", which is 6 characters long: in "<html><head><title>"
        // it is found at 6 and the tag is inserted at 12. Without an exact "<head>", the tag goes
        // at the very start.
        const std::size_t head = body.find("<head>");
        body.insert(head == std::string::npos ? 0 : head + 6, tag);
      }
      response.set_content(body, asset->mime_type.c_str());
    });
  }

  const std::thread::id main_thread_;
  tallowen::runtime::ShellHooks hooks_;
  tallowen::runtime::AppContext context_;
  std::string token_;
  std::string url_;
  httplib::Server server_;
  std::thread server_thread_;
  // Guards main_work_, event_clients_, exit_code_ and stopping_; changes to them that a waiter
  // looks for are followed by a notify on changed_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> main_work_;
  // One queue of dumped events per open stream; a stream gets only what is emitted after it
  // connected.
  std::list<std::deque<std::string>> event_clients_;
  std::optional<int> exit_code_;
  bool stopping_ = false;
};

}  // namespace tallowen::test
