#include "shell/main_thread.hpp"

#include <glib.h>

#include <utility>

namespace tallowen::shell {

MainThread::MainThread() : queue_(std::make_shared<Queue>()) { queue_->main_thread = std::this_thread::get_id(); }

void MainThread::post(std::function<void()> work) const {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->work.push_back(std::move(work));
    if (queue_->scheduled) return;
    queue_->scheduled = true;
  }
  // One idle source drains everything queued until it runs; attaching it wakes the main loop.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainThread::drain, new std::shared_ptr<Queue>(queue_),
                        [](gpointer queue) { delete static_cast<std::shared_ptr<Queue>*>(queue); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void MainThread::run_or_post(std::function<void()> work) const {
  if (is_current()) {
    work();
  } else {
    post(std::move(work));
  }
}

int MainThread::drain(void* queue) {
  Queue& shared = **static_cast<std::shared_ptr<Queue>*>(queue);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(shared.mutex);
    batch.swap(shared.work);
    shared.scheduled = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace tallowen::shell
