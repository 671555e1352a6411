// Leaks one allocation and one GObject of its own inside a GLib main-loop callback, then quits: the leaks' stacks
// run through GLib's dispatch (and GObject's construction), as any leak of ours in one of the application's
// callbacks would. The suppression file's test runs it under LeakSanitizer.
#include <glib-object.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kLeakedBytes = 4242;

__attribute__((noinline)) gboolean leak_inside_main_loop_callback(gpointer loop) {
  void* lost = std::malloc(kLeakedBytes);
  std::memset(lost, 1, kLeakedBytes);
  asm volatile("" : : "r"(lost) : "memory");
  GObject* forgotten = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  asm volatile("" : : "r"(forgotten) : "memory");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(leak_inside_main_loop_callback, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
