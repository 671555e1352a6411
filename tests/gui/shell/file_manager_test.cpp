// Showing a file: the file manager on the session bus is asked to show it selected (ShowItems), and without one
// the file's folder opens with the desktop's application for folders.
#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/bus_service.hpp"
#include "gui/shell/shell_fixture.hpp"

namespace tallowen::test {
namespace {

// org.freedesktop.FileManager1 on the session bus, noting the items it was asked to show.
class FakeFileManager {
 public:
  bool start() {
    static const GDBusInterfaceVTable kVtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer user_data) {
          if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup_id = nullptr;
            g_variant_get(parameters, "(as&s)", &uris, &startup_id);
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(uris, "&s", &uri)) static_cast<FakeFileManager*>(user_data)->shown_.emplace_back(uri);
            g_variant_iter_free(uris);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    return service_.start("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                          "<node><interface name='org.freedesktop.FileManager1'>"
                          "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
                          "</method></interface></node>",
                          &kVtable, this);
  }

  const std::vector<std::string>& shown() const { return shown_; }

 private:
  BusService service_;
  std::vector<std::string> shown_;
};

std::string uri_of(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri != nullptr ? uri : "";
  g_free(uri);
  return text;
}

class FileManagerTest : public ShellFixture {
 protected:
  void build_with_bridge_page() {
    assets_ = std::make_unique<TestAssets>(std::map<std::string, std::string>{{"/index.html", bridge_page()}});
    build_shell(assets_->table());
  }

  // A picture to show, in a folder whose name needs escaping in a URI.
  std::filesystem::path picture() {
    const std::filesystem::path folder = session_.dir() / "Pictures of mine";
    std::filesystem::create_directories(folder);
    write_file(folder / "focus card.png", "png");
    return folder / "focus card.png";
  }

  std::unique_ptr<TestAssets> assets_;
};

TEST_F(FileManagerTest, TheFileManagerIsAskedToShowTheFileSelected) {
  if (!DesktopSession::bus_program_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  ASSERT_TRUE(session_.has_session_bus()) << "the private session bus did not start: " << session_.bus_error();
  FakeFileManager manager;
  ASSERT_TRUE(manager.start()) << "the stand-in file manager did not start";
  build_with_bridge_page();
  const std::filesystem::path file = picture();
  ASSERT_TRUE(shell_->reveal_in_folder(file));
  ASSERT_TRUE(run_until([&] { return !manager.shown().empty(); }));
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{uri_of(file)}));
}

TEST_F(FileManagerTest, WithoutAFileManagerTheFoldersApplicationOpensTheFolder) {
  // The desktop's application for folders: a script noting what it was given, where GIO looks for it.
  const std::filesystem::path noted = session_.dir() / "opened.txt";
  const std::filesystem::path script = session_.dir() / "open-folder";
  write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + noted.string() + ".part' && mv '" + noted.string() +
                         ".part' '" + noted.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  const std::filesystem::path applications = std::filesystem::path(g_get_user_data_dir()) / "applications";
  std::filesystem::create_directories(applications);
  write_file(applications / "tallowen-test-folders.desktop",
             "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + script.string() +
                 " %f\nMimeType=inode/directory;\n");
  std::filesystem::create_directories(g_get_user_config_dir());
  write_file(std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list",
             "[Default Applications]\ninode/directory=tallowen-test-folders.desktop\n");

  build_with_bridge_page();
  const std::filesystem::path file = picture();
  ASSERT_TRUE(shell_->reveal_in_folder(file));
  ASSERT_TRUE(run_until([&] { return std::filesystem::exists(noted); }));
  EXPECT_EQ(read_file(noted), file.parent_path().string());
}

}  // namespace
}  // namespace tallowen::test
