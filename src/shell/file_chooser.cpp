#include "shell/file_chooser.hpp"

#include <string>

#include "platform/executable_file.hpp"

namespace tallowen::shell {

namespace {

gboolean is_program(const GtkFileFilterInfo* info, gpointer) {
  if (info->filename == nullptr) return FALSE;
  return tallowen::platform::executable_kind(info->filename) != tallowen::platform::ExecutableKind::not_executable;
}

}  // namespace

tallowen::Result<std::optional<std::filesystem::path>> run_file_chooser(GtkWindow* parent,
                                                                        const runtime::FileDialogSpec& spec) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(spec.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  if (dialog == nullptr) return tallowen::fail("file dialog: GTK could not create it");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, spec.filter_name.c_str());
  if (spec.programs_only) {
    gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, is_program, nullptr, nullptr);
  } else {
    gtk_file_filter_add_pattern(filter, "*");
  }
  gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter's floating reference
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* file_name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(file_name);
      g_free(file_name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace tallowen::shell
