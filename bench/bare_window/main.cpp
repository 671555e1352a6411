// The bare window the window benchmark measures the application against: a plain WebKitGTK 4.1 web view in a
// GTK window of the application's size, with the application's hardware acceleration policy (never) and nothing
// else of it (its own default context, no scheme, no bridge, no start-up work), showing a small static page with
// a heading, two paragraphs and a button in system fonts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Bare window</title></head>
<body style="margin:0;height:100vh;background:#efeae0;color:#23201b;font-family:sans-serif">
<main style="padding:96px 120px">
<h1 style="font-size:44px;margin:0 0 18px">A bare web view</h1>
<p style="font-size:18px;max-width:640px;line-height:1.5">This window draws a page of its own with nothing of the
application in it: the time to this first screen is what any program showing a web view waits for.</p>
<p style="font-size:18px;max-width:640px;line-height:1.5;color:#7a5b2e">Text in two colours and a button are enough
to tell a painted page from an empty window.</p>
<button style="font-size:16px;padding:12px 22px;border:0;border-radius:12px;background:#a42b1b;color:#fff">Continue</button>
</main></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_main();
  return 0;
}
