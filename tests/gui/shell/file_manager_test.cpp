// Showing a file: the file manager on the session bus is asked to show it selected (ShowItems), and without one
// the file's folder opens with the desktop's application for folders.
#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/shell_fixture.hpp"

namespace tallowen::test {
namespace {

// org.freedesktop.FileManager1 on the session bus, noting the items it was asked to show.
class FakeFileManager {
 public:
  bool start() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return false;
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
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
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0],
                                                      &kVtable, this, nullptr, nullptr);
    if (registration_ == 0) return false;
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer user_data) { static_cast<FakeFileManager*>(user_data)->owned_ = true; },
        [](GDBusConnection*, const gchar*, gpointer user_data) { static_cast<FakeFileManager*>(user_data)->lost_ = true; },
        this, nullptr);
    return run_until([this] { return owned_ || lost_; }) && owned_;
  }

  ~FakeFileManager() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  const std::vector<std::string>& shown() const { return shown_; }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  bool lost_ = false;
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
