// The bare window the window benchmark measures the application against: a plain WebKitGTK 4.1 web view in a
// GTK window of the application's size, with the application's hardware acceleration policy (never) and nothing
// else of it (its own default context, no scheme, no bridge, no start-up work), showing the page in the file it is
// given: bench/bare_window/page.html (a heading, two paragraphs and a button in system fonts), or the same page
// drawn by React (bench/bare_window/react/). The page's text is handed to the view, so that it is not fetched
// through WebKit's network process (the application's own scheme is served by its process); what it refers to
// loads from beside the file.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <page file>\n", argv[0]);
    return 2;
  }
  gchar* page = nullptr;
  GError* error = nullptr;
  if (!g_file_get_contents(argv[1], &page, nullptr, &error)) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], error->message);
    return 1;
  }
  gchar* address = g_filename_to_uri(argv[1], nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The React page's script is a module beside it, which a page from a file may load only with this.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, address);
  g_free(address);
  g_free(page);
  gtk_main();
  return 0;
}
