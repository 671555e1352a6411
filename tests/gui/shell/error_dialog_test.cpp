// The error dialog a start that fails shows where no notification can be: a modal GTK message dialog with the
// title and the text as they were given (no markup read), which returns once it is closed.
#include <gtk/gtk.h>

#include <string>

#include "gui/shell/shell_fixture.hpp"

namespace tallowen::test {
namespace {

class ErrorDialogTest : public ShellFixture {};

struct Seen {
  std::string title;
  std::string primary;
  std::string secondary;
  bool modal = false;
  bool closed = false;
};

// The first message dialog among the windows, read and then closed as its button would close it.
gboolean read_and_close_dialog(gpointer data) {
  Seen& seen = *static_cast<Seen*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) dialog = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
  seen.primary = primary != nullptr ? primary : "";
  seen.secondary = secondary != nullptr ? secondary : "";
  g_free(primary);
  g_free(secondary);
  seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  seen.closed = true;
  return G_SOURCE_REMOVE;
}

TEST_F(ErrorDialogTest, ShowsTheTitleAndTheTextUntilClosed) {
  TestAssets assets({{"/index.html", bridge_page()}});
  build_shell(assets.table());
  ASSERT_FALSE(HasFatalFailure());

  Seen seen;
  const guint reader = g_timeout_add(20, read_and_close_dialog, &seen);
  const auto shown = shell_->show_error_dialog("Tallowen cannot start", "Folder /home/<x> & more: Permission denied");
  if (!seen.closed) g_source_remove(reader);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.title, "Tallowen");
  EXPECT_EQ(seen.primary, "Tallowen cannot start");
  EXPECT_EQ(seen.secondary, "Folder /home/<x> & more: Permission denied");
  EXPECT_TRUE(seen.modal);
}

}  // namespace
}  // namespace tallowen::test
