// The executable picker in the real GTK shell under Xvfb: the command runs on its task thread, the dialog on
// the main thread, and a driver in the main loop answers the dialog as a user would.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "gui/shell/shell_fixture.hpp"
#include "support/dummy_process.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {
namespace {

namespace fs = std::filesystem;

// Finds the open-file dialog and either cancels it or chooses `choice` in it, once its folder has loaded.
struct DialogDriver {
  std::optional<fs::path> choice;
  bool filename_set = false;
  bool answered = false;
  std::string title;

  static gboolean step(gpointer data) {
    auto* driver = static_cast<DialogDriver*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      GtkWidget* widget = GTK_WIDGET(item->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
      driver->title = gtk_window_get_title(GTK_WINDOW(widget));
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
      if (!driver->choice) {
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
        driver->answered = true;
      } else if (!driver->filename_set) {
        gtk_file_chooser_set_filename(chooser, driver->choice->c_str());
        driver->filename_set = true;
      } else if (gchar* selected = gtk_file_chooser_get_filename(chooser)) {
        const bool ready = fs::path(selected) == *driver->choice;
        g_free(selected);
        if (ready) {
          gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
          driver->answered = true;
        }
      }
      break;
    }
    g_list_free(windows);
    return driver->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }
};

class PickerTest : public ShellFixture {
 protected:
  // Calls pick_exe_file through the router and runs the main loop until it answers.
  std::optional<app_lib::app::CommandReply> pick(DialogDriver& driver) {
    struct Reply {
      std::mutex mutex;
      std::optional<app_lib::app::CommandReply> value;
    };
    auto reply = std::make_shared<Reply>();
    const guint source = g_timeout_add(50, DialogDriver::step, &driver);
    app_lib::app::dispatch(*router_, *app_,
                           app_lib::app::Invocation{"pick_exe_file", nlohmann::json::object(),
                                                    [reply](app_lib::app::CommandReply answer) {
                                                      std::lock_guard lock(reply->mutex);
                                                      reply->value = std::move(answer);
                                                    }});
    run_until([&] {
      std::lock_guard lock(reply->mutex);
      return reply->value.has_value();
    });
    if (!driver.answered) g_source_remove(source);
    std::lock_guard lock(reply->mutex);
    return reply->value;
  }
};

TEST_F(PickerTest, CancelAnswersNull) {
  build_shell({});
  DialogDriver driver;
  const auto reply = pick(driver);
  ASSERT_TRUE(reply.has_value()) << "no answer";
  ASSERT_TRUE(reply->has_value()) << reply->error();
  EXPECT_EQ(**reply, "null");
  EXPECT_TRUE(driver.answered);
  EXPECT_EQ(driver.title, "Choose an app (.exe) to block");
}

TEST_F(PickerTest, AChosenProgramAnswersItsRecord) {
  build_shell({});
  const TempDir programs;
  const fs::path program = programs.path() / "Focus-Breaker";
  fs::copy_file("/bin/sleep", program);
  DialogDriver driver;
  driver.choice = program;
  const auto reply = pick(driver);
  ASSERT_TRUE(reply.has_value()) << "no answer";
  ASSERT_TRUE(reply->has_value()) << reply->error();
  EXPECT_EQ(**reply, R"({"id":"focus-breaker.exe","name":"Focus-Breaker","path":")" + program.string() +
                         R"(","icon":null})");
}

TEST_F(PickerTest, AChosenScriptAnswersNull) {
  build_shell({});
  const TempDir programs;
  const fs::path script = programs.path() / "launcher.sh";
  write_file(script, "#!/bin/sh\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  DialogDriver driver;
  driver.choice = script;
  const auto reply = pick(driver);
  ASSERT_TRUE(reply.has_value()) << "no answer";
  ASSERT_TRUE(reply->has_value()) << reply->error();
  EXPECT_EQ(**reply, "null");
  EXPECT_TRUE(driver.answered);
}

}  // namespace
}  // namespace tallowen::test
