// The InstallUpdate branch and the relaunch after an update, in a temporary system root: a package signed by a
// key made for this run, checked by the service against that key and its signed version, staged in the data
// folder and handed to a test installer (a script that records its arguments), whose end is awaited; the
// requesting application is a stand-in process that the test ends when the application would.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "bin/tallowen-blocker/update_install.hpp"
#include "blocker_env.hpp"
#include "platform/update_files.hpp"
#include "records/pipe.hpp"
#include "support/desktop_session.hpp"
#include "support/update_signer.hpp"

namespace tallowen::blocker {
namespace {

namespace records = tallowen::records;
using tallowen::test::BlockerEnvironment;
using tallowen::test::TempDir;
using tallowen::test::UpdateSigner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text is 51 bytes long and its wording is never parsed here: the cases below sign these same
// bytes as 0.3.52, 0.3.53 or with no version and get different answers. The version that counts is
// therefore the one given to the signer.
constexpr std::string_view kPackage = "!<arch>\ndebian-binary   a package of version 0.3.54";

// Waits for a file another process writes (the installer or the relaunched program run on their own).
bool appears(const std::filesystem::path& path) {
  // At most 500 looks, 10 ms apart, so about 5 seconds before giving up. The size is checked as
  // well because a shell creates the target of a redirection before the command writes to it, and
  // a reader let in at that moment would see an empty file.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The owner's execute bit is needed because the scripts are started by their own path; without it
// the start itself would fail and hide what a test wants to see.
void write_script(const std::filesystem::path& path, const std::string& body) {
  tallowen::test::write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Calls the install code directly, without a pipe or a running service. The programs folder holds
// both the installer and the application to relaunch, the downloads folder what the requester
// offers. Each test gets a new fixture, so it has its own key, folders and requesting process.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record goes next to the script, found through $0, so it does not depend on the working
    // directory the service gives the installer.
    write_script(programs_ / "installer", "echo \"$@\" > \"$(dirname \"$0\")/installer-ran\"\n");
    use_installer(programs_ / "installer");
    tallowen::test::write_file(package_path(), std::string(kPackage));
    // The process only has to outlive the test. Its pid is sent with each request, and its end is
    // what the relaunch and the stop wait for.
    auto requester = tallowen::test::ChildProcess::spawn({"/bin/sleep", "600"}, {});
    ASSERT_TRUE(requester) << requester.error();
    requester_ = std::move(*requester);
    open_update_hand_over();
  }
  void TearDown() override {
    // The requester has to end first: closing the hand-over waits for the application that asked,
    // so the opposite order would hold up the teardown after a successful install.
    requester_.reset();
    close_update_hand_over();
    // The settings outlive the fixture, so the defaults are put back; a later test would otherwise
    // inherit this one's key and a deleted folder.
    set_install_settings(default_install_settings());
  }

  // The installer, with limits no test waits out.
  void use_installer(const std::filesystem::path& installer,
                     std::chrono::milliseconds installer_limit = std::chrono::minutes(10)) {
    // 0.3.53 is the version taken as installed, so a package signed as 0.3.54 is accepted and one
    // signed as 0.3.53 or lower is refused.
    set_install_settings(InstallSettings{signer_.public_key_base64(), "0.3.53", {installer.string()},
                                         programs_.path(), installer_limit, std::chrono::minutes(10)});
  }
  std::filesystem::path package_path() const { return downloads_ / "tallowen_0.3.54_amd64.deb"; }

  // A test that has already ended its requester sends pid 0 instead of reading through a null
  // pointer. The sender defaults to the user running the tests, who owns the download.
  records::Response request(const std::string& path, const std::string& signature, uint32_t sender = ::getuid()) {
    return install_update(records::request::InstallUpdate{path, signature},
                          tallowen::platform::PeerCredentials{sender, requester_ ? requester_->pid() : 0, sender});
  }
  records::Response good_request() {
    return request(package_path().string(), signer_.signature_base64(kPackage, "0.3.54"));
  }

  // An Ok reply yields a text no expectation uses, so a comparison with an expected error fails
  // with a readable message instead of an exception.
  static std::string error_of(const records::Response& response) {
    const auto* error = std::get_if<records::response::Err>(&response);
    return error ? error->message : "(not an error)";
  }

  BlockerEnvironment env_;
  TempDir programs_;
  TempDir downloads_;
  UpdateSigner signer_;
  // The application that asked for the update.
  std::unique_ptr<tallowen::test::ChildProcess> requester_;
};

TEST_F(UpdateInstall, BothSignatureKindsInstallTheStagedCopy) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    // Without this the second round would find the first round's record, and appears() would
    // return at once even if no installer ran.
    std::filesystem::remove(programs_ / "installer-ran");
    const auto reply = request(package_path().string(), signer_.signature_base64(kPackage, "0.3.54", prehashed));
    ASSERT_TRUE(std::holds_alternative<records::response::Ok>(reply)) << error_of(reply);

    ASSERT_TRUE(appears(programs_ / "installer-ran"));
    // Equality with the path and one newline shows that the installer got a single argument, and
    // that it was the staged copy and not the download.
    EXPECT_EQ(tallowen::test::read_file(programs_ / "installer-ran"), staged_installer_path().string() + "\n");
    EXPECT_EQ(tallowen::test::read_file(staged_installer_path()), kPackage);
    struct stat info {};
    ASSERT_EQ(::stat(staged_installer_path().c_str(), &info), 0);
    // The mask drops the file type bits. With 0600 no other ordinary user can read or rewrite the
    // copy between the check and the install.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The marker is still there because the requester still runs; the relaunch that removes it
    // comes after that process ends.
    EXPECT_EQ(tallowen::test::read_file(update_marker_path()), "1");
  }
  const auto log = env_.log_messages();
  EXPECT_THAT(log, ::testing::Contains(fmt::format("update signature verified ({} bytes) — installing without a prompt",
                                                   kPackage.size())));
  // Only the beginning is compared, as the pid differs from run to run.
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("installer started (pid ")));
}

TEST_F(UpdateInstall, EveryDamageIsRefusedWithItsReasonAndLeavesNoMarker) {
  const std::string good = signer_.signature_file(kPackage, "0.3.54");
  std::string flipped_signature = good;
  {
    // Skips the first line, so the change lands in the Base64 text of the second. Character 20
    // carries the top six bits of decoded byte 15.
    const std::size_t line = good.find('\n') + 1;
    // Swapping to B only when the character is already A guarantees a change whatever the key
    // produced. Both letters belong to the Base64 alphabet, so the text still decodes and the
    // refusal comes from the signature check.
    flipped_signature[line + 20] = flipped_signature[line + 20] == 'A' ? 'B' : 'A';
  }
  std::string other_comment = good;
  // The searched text is 20 characters long and so is its replacement; only the last digit differs
  // and the line structure stays intact. The refusal shows that the comment is covered by the
  // signature too. If the signer wrote another timestamp, find would return npos and replace would
  // throw.
  other_comment.replace(other_comment.find("timestamp:1800000000"), 20, "timestamp:1800000001");
  const UpdateSigner stranger;

  // Index 10 is the b of "debian", so the file has the right length and differs in that one byte.
  tallowen::test::write_file(downloads_ / "flipped.deb", std::string(kPackage.substr(0, 10)) + "X" +
                                                            std::string(kPackage.substr(11)));
  // The link leads to the genuine package, so only its being a link can cause the refusal.
  std::filesystem::create_symlink(package_path(), downloads_ / "link.deb");
  {
    std::ofstream big(downloads_ / "big.deb");
  }
  // One byte over the limit: 536870913 against 536870912 (512 MiB). Resizing writes no data, so
  // the file takes almost no disk space. It is sparse as well, and the expected message names the
  // size, so the size is judged before the holes.
  std::filesystem::resize_file(downloads_ / "big.deb", tallowen::platform::kMaxInstallerBytes + 1);
  // Holes of more than 64 KiB: sparse, whatever its size.
  tallowen::test::write_file(downloads_ / "sparse.deb", std::string(kPackage));
  // 51 bytes of data followed by a hole up to 1 MiB.
  std::filesystem::resize_file(downloads_ / "sparse.deb", 1 << 20);
  // A plain blocking open of a pipe with no writer would hang, so getting any answer shows that
  // the service does not wait on it.
  ASSERT_EQ(::mkfifo((downloads_ / "fifo.deb").c_str(), 0600), 0);

  // A file of another user in this test's own folder: root can give it away; anyone else asks as another uid.
  uint32_t stranger_uid = ::getuid() + 1;
  // Changing a file's owner needs root. Both branches arrive at a sender who does not own the
  // file: uid 1000 asking for a file of uid 4242, or the tester's uid plus one asking for the
  // tester's file.
  if (::geteuid() == 0) {
    tallowen::test::write_file(downloads_ / "theirs.deb", std::string(kPackage));
    ASSERT_EQ(::chown((downloads_ / "theirs.deb").c_str(), 4242, 4242), 0);
    stranger_uid = 1000;
  } else {
    std::filesystem::copy_file(package_path(), downloads_ / "theirs.deb");
  }

  const std::string package = package_path().string();
  struct Case {
    const char* label;
    std::string path;
    std::string signature;
    std::string error;
    uint32_t sender = ::getuid();
  };
  // Each row spoils one thing and keeps the rest valid, so the message tells which check refused.
  // The first four share one text, as a failed verification does not say which part was wrong. The
  // truncated row cuts with rfind because "trusted" also occurs inside "untrusted" on the first
  // line.
  const Case cases[] = {
      {"a flipped byte in the file", (downloads_ / "flipped.deb").string(), tallowen::test::base64_of(good),
       std::string(kMismatch)},
      {"a flipped byte in the signature", package, tallowen::test::base64_of(flipped_signature),
       std::string(kMismatch)},
      {"another trusted comment", package, tallowen::test::base64_of(other_comment), std::string(kMismatch)},
      {"another key", package, stranger.signature_base64(kPackage, "0.3.54"), std::string(kMismatch)},
      {"a truncated signature file", package, tallowen::test::base64_of(good.substr(0, good.rfind("trusted"))),
       "bad signature: a signature file has four lines"},
      {"a signature that is not Base64", package, "not base64!",
       "signature is not valid base64: not canonical padded Base64"},
      {"an older version", package, signer_.signature_base64(kPackage, "0.3.52"),
       "version 0.3.52 is not newer than the installed 0.3.53 — refusing to install"},
      {"the installed version", package, signer_.signature_base64(kPackage, "0.3.53"),
       "version 0.3.53 is not newer than the installed 0.3.53 — refusing to install"},
      {"no version", package, signer_.signature_base64(kPackage, ""),
       "the signed package carries no version — refusing to install"},
      {"a missing file", (downloads_ / "missing.deb").string(), signer_.signature_base64(kPackage, "0.3.54"),
       fmt::format("cannot read {}: {}", (downloads_ / "missing.deb").string(), tallowen::platform::kNotReadable)},
      {"a symbolic link", (downloads_ / "link.deb").string(), signer_.signature_base64(kPackage, "0.3.54"),
       fmt::format("cannot read {}: {}", (downloads_ / "link.deb").string(), tallowen::platform::kNotReadable)},
      {"a file over the largest package the feed may deliver", (downloads_ / "big.deb").string(),
       signer_.signature_base64(kPackage, "0.3.54"),
       fmt::format("cannot read {}: larger than 536870912 bytes", (downloads_ / "big.deb").string())},
      {"a sparse file", (downloads_ / "sparse.deb").string(), signer_.signature_base64(kPackage, "0.3.54"),
       fmt::format("cannot read {}: a sparse file", (downloads_ / "sparse.deb").string())},
      {"a named pipe", (downloads_ / "fifo.deb").string(), signer_.signature_base64(kPackage, "0.3.54"),
       fmt::format("cannot read {}: not a regular file", (downloads_ / "fifo.deb").string())},
      {"a file of another user in a folder the sender may not enter", (downloads_ / "theirs.deb").string(),
       signer_.signature_base64(kPackage, "0.3.54"),
       fmt::format("cannot read {}: {}", (downloads_ / "theirs.deb").string(), tallowen::platform::kNotReadable),
       stranger_uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(request(c.path, c.signature, c.sender)), c.error);
    // A marker left by a refused request would make the next start of the service relaunch the
    // application for an update that never took place.
    EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
    EXPECT_FALSE(std::filesystem::exists(programs_ / "installer-ran"));
    EXPECT_FALSE(std::filesystem::exists(staged_installer_path()));
    // The refusal has to be the last line logged and carry the same reason the requester got.
    EXPECT_EQ(env_.log_messages().back(), "update refused: " + c.error);
  }
}

TEST_F(UpdateInstall, TheKeySignatureAndVersionAreCheckedBeforeTheFileIsRead) {
  // A named pipe would be refused on opening; each of these fails first, without opening it.
  ASSERT_EQ(::mkfifo((downloads_ / "fifo.deb").c_str(), 0600), 0);
  const std::string fifo = (downloads_ / "fifo.deb").string();
  const UpdateSigner stranger;
  std::string other_comment = signer_.signature_file(kPackage, "0.3.54");
  other_comment.replace(other_comment.find("timestamp:1800000000"), 20, "timestamp:1800000001");
  EXPECT_EQ(error_of(request(fifo, "not base64!")), "signature is not valid base64: not canonical padded Base64");
  EXPECT_EQ(error_of(request(fifo, stranger.signature_base64(kPackage, "0.3.54"))), kMismatch);
  EXPECT_EQ(error_of(request(fifo, tallowen::test::base64_of(other_comment))), kMismatch);
  EXPECT_EQ(error_of(request(fifo, signer_.signature_base64(kPackage, "0.3.52"))),
            "version 0.3.52 is not newer than the installed 0.3.53 — refusing to install");
  // Comes last because it replaces the settings for the rest of the test. The signature sent next
  // is valid for the real key, so the unreadable public key is the only thing wrong; the empty
  // installer command is never reached.
  set_install_settings(InstallSettings{"not base64!", "0.3.53", {}, programs_.path()});
  EXPECT_EQ(error_of(request(fifo, signer_.signature_base64(kPackage, "0.3.54"))),
            "public key is not valid base64: not canonical padded Base64");
}

TEST_F(UpdateInstall, AFileThatChangesAfterTheCopyIsNotWhatIsInstalled) {
  // The staged copy is the bytes that were hashed: rewriting the download afterwards changes nothing.
  const auto reply = request(package_path().string(), signer_.signature_base64(kPackage, "0.3.54"));
  ASSERT_TRUE(std::holds_alternative<records::response::Ok>(reply)) << error_of(reply);
  tallowen::test::write_file(package_path(), "something else");
  EXPECT_EQ(tallowen::test::read_file(staged_installer_path()), kPackage);
}

// Turns are kept by uid. A second try is refused at once instead of waiting, and it leaves no
// trace: a single end(1000) frees the turn after two tries.
TEST(InstallTurns, AUserHasOneInstallUnderWayAtATime) {
  InstallTurns turns;
  EXPECT_TRUE(turns.try_begin(1000));
  EXPECT_FALSE(turns.try_begin(1000));
  EXPECT_TRUE(turns.try_begin(1001)) << "another user is not held up";
  turns.end(1000);
  EXPECT_TRUE(turns.try_begin(1000));
}

TEST_F(UpdateInstall, AnInstallerThatCannotStartTakesTheMarkerAway) {
  // Nothing exists under this name, so starting it fails with ENOENT, which is error 2 in the
  // expected text.
  use_installer(programs_ / "missing");
  EXPECT_EQ(error_of(good_request()), "could not start the installer: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
}

// The answer waits for the installer's result: a failure (the package system's lock held by another
// installer, say) is answered with the installer's own last line, and nothing is left to relaunch.
TEST_F(UpdateInstall, AFailedInstallerIsAnsweredWithItsReasonAndLeavesNoMarker) {
  struct Case {
    const char* label;
    std::string script;
    std::string error;
  };
  // The rows fix how the reason is picked from the output. A line naming an error wins even when
  // others follow it, as in the dpkg row; with none, the last line is used, here "stopped". Both
  // output streams count, since dpkg's row writes to stderr and the next one to stdout. In the
  // last row the shell kills itself, so there is a signal and no exit code.
  const Case cases[] = {
      {"exits 1 silently", "exit 1\n", "installer failed: exit code 1"},
      // dpkg's own words while another installer holds its lock.
      {"exits 2 with dpkg's reason",
       "echo 'dpkg: error: dpkg frontend lock was locked by another process with pid 4242' >&2\n"
       "echo 'Note: removing the lock file is always wrong, can damage the locked area' >&2\n"
       "echo 'and the entire system. See <https://wiki.debian.org/Teams/Dpkg/FAQ#db-lock>.' >&2\nexit 2\n",
       "installer failed: exit code 2: dpkg: error: dpkg frontend lock was locked by another process with pid 4242"},
      {"exits 3 with words but no error named", "echo 'Unpacking tallowen (0.3.54) ...'\necho 'stopped'\nexit 3\n",
       "installer failed: exit code 3: stopped"},
      {"ends by a signal", "kill -9 $$\n", "installer failed: signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_script(programs_ / "failing", c.script);
    use_installer(programs_ / "failing");
    EXPECT_EQ(error_of(good_request()), c.error);
    EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
    EXPECT_EQ(env_.log_messages().back(), "update refused: " + c.error);
  }
}

// An installer that has not ended within the bound is reported as failed and left to run to its own end.
TEST_F(UpdateInstall, AnInstallerThatDoesNotEndInTimeIsReportedAndGoesOn) {
  // (It gives up after a minute should the test end first.)
  write_script(programs_ / "slow", fmt::format("for i in $(seq 3000); do [ -e '{0}/release' ] && break; sleep 0.02; done; "
                                               "echo done > '{0}/ended'\n",
                                               programs_.path().string()));
  // The script loops for up to 3000 × 0.02 s, one minute, so the 200 ms limit always runs out
  // first; it appears as 0.2 s in the answer.
  use_installer(programs_ / "slow", std::chrono::milliseconds(200));
  EXPECT_EQ(error_of(good_request()), "installer failed: it did not end within 0.2 s");
  EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
  // Only now can the script leave its loop. The file it writes afterwards proves that it was not
  // killed when the limit passed.
  tallowen::test::write_file(programs_ / "release", "go");
  EXPECT_TRUE(appears(programs_ / "ended"));
}

TEST(UpdateBase64, OnlyCanonicalPaddedTextDecodes) {
  EXPECT_EQ(decode_base64_text("aGk=", "signature").value_or("?"), "hi");
  // In order: padding missing, non-zero spare bits, a space inside, a newline at the end. Three
  // characters carry 18 bits for two bytes; k (36) leaves the last two bits zero, while l (37)
  // sets one, so "aGl=" would be a second spelling of "hi".
  for (const char* text : {"aGk", "aGl=", "a Gk=", "aGk=\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_base64_text(text, "signature").error(), "signature is not valid base64: not canonical padded Base64");
  }
  // The text is canonical Base64 for the single byte 0xFF, which never occurs in UTF-8, so this
  // reaches the check after the decoding one.
  EXPECT_EQ(decode_base64_text("/w==", "public key").error(), "public key is not valid utf-8: invalid byte sequence");
}

// Adds what a relaunch reads: the seat file that names the console user, an application that
// records who ran it and how, and the state a finished install leaves behind.
class Relaunch : public UpdateInstall {
 protected:
  void seat(const std::string& text) {
    tallowen::test::write_file(env_.root() / "run" / "systemd" / "seats" / "seat0", text);
  }
  void app_program() {
    // Records the uid and the arguments, for example "1000 --updated". The name and folder matter,
    // as the service looks for this program in the folder from the settings.
    write_script(programs_ / "tallowen", "echo \"$(id -u) $@\" > \"$(dirname \"$0\")/app-ran\"\n");
  }
  void pending_update() {
    tallowen::test::write_file(update_marker_path(), "1");
    tallowen::test::write_file(staged_installer_path(), "old package");
  }
};

TEST_F(Relaunch, StartsTheAppAsTheConsoleUserWithUpdated) {
  app_program();
  pending_update();
  // The tester's own uid is the console user, so the start needs no root and the recorded uid can
  // be compared.
  seat(fmt::format("IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID={}\n", ::getuid()));
  // The session file names another uid than the seat does, unless root runs the test. The expected
  // record has the seat's, so the user is taken from ACTIVE_UID.
  tallowen::test::write_file(env_.root() / "run" / "systemd" / "sessions" / "c2", "UID=0\nDISPLAY=:7\n");
  relaunch_after_update();
  ASSERT_TRUE(appears(programs_ / "app-ran"));
  EXPECT_EQ(tallowen::test::read_file(programs_ / "app-ran"), fmt::format("{} --updated\n", ::getuid()));
  EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
  EXPECT_FALSE(std::filesystem::exists(staged_installer_path()));
  EXPECT_THAT(env_.log_messages(), ElementsAre("update finished — relaunched " + (programs_ / "tallowen").string()));
}

TEST_F(Relaunch, NoConsoleUserIsLoggedOnceAndNotRetried) {
  app_program();
  pending_update();
  // With no ACTIVE or ACTIVE_UID line the seat has nobody to start the application for.
  seat("IS_SEAT0=1\nCAN_GRAPHICAL=1\n");
  relaunch_after_update();
  // The first call removed the marker although the relaunch failed, so this one finds nothing to
  // do and adds no second line.
  relaunch_after_update();
  EXPECT_THAT(env_.log_messages(),
              ElementsAre("update finished but relaunch failed: no interactive session is signed in"));
  EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
  EXPECT_FALSE(std::filesystem::exists(staged_installer_path()));
  EXPECT_FALSE(std::filesystem::exists(programs_ / "app-ran"));
}

TEST_F(Relaunch, WithoutTheAppTheStagedPackageStays) {
  // app_program() is deliberately not called, so the folder holds no application.
  pending_update();
  relaunch_after_update();
  EXPECT_THAT(env_.log_messages(),
              ElementsAre("update finished but the app executable was not found next to the service"));
  // Unlike the case without a console user, the package is kept here, while the marker goes in
  // both, so neither is tried again.
  EXPECT_TRUE(std::filesystem::exists(staged_installer_path()));
  EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
}

// After a successful install in a service that keeps running (nothing restarts it), the service relaunches the
// application itself, once the application that asked has ended.
TEST_F(Relaunch, AfterASuccessfulInstallTheServiceRelaunchesOnceTheRequesterEnded) {
  app_program();
  seat(fmt::format("IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID={}\n", ::getuid()));
  ASSERT_TRUE(std::holds_alternative<records::response::Ok>(good_request()));
  EXPECT_THAT(env_.log_messages(), ::testing::Contains("installer finished"));
  // The requester still runs: nothing is relaunched yet.
  EXPECT_TRUE(std::filesystem::exists(update_marker_path()));
  EXPECT_FALSE(std::filesystem::exists(programs_ / "app-ran"));

  requester_.reset();  // the application exits on the answer
  // No call to relaunch_after_update() is made here: the hand-over opened in SetUp notices the
  // requester's end and starts the program on its own.
  ASSERT_TRUE(appears(programs_ / "app-ran"));
  EXPECT_EQ(tallowen::test::read_file(programs_ / "app-ran"), fmt::format("{} --updated\n", ::getuid()));
  EXPECT_FALSE(std::filesystem::exists(update_marker_path()));
}

// The package's own scripts restart the service while its installer runs: the stopping service answers Ok at
// once, waits for the application to end, and leaves the relaunch to its next start.
TEST_F(Relaunch, AServiceStoppedDuringTheInstallAnswersOkAndItsNextStartRelaunches) {
  app_program();
  seat(fmt::format("IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID={}\n", ::getuid()));
  write_script(programs_ / "restarting",
               fmt::format("echo started > '{0}/installer-started'\n"
                           "for i in $(seq 3000); do [ -e '{0}/release' ] && break; sleep 0.02; done\n",
                           programs_.path().string()));
  use_installer(programs_ / "restarting");
  // The request blocks until the installer ends or the service stops, so it needs its own thread.
  auto reply = std::async(std::launch::async, [this] { return good_request(); });
  // The stop must come while the installer runs. Closing before the request got that far would
  // have it refused as "the service is stopping".
  ASSERT_TRUE(appears(programs_ / "installer-started"));

  // Also on its own thread, because closing returns only after the requester has ended, which this
  // test brings about further down.
  auto closed = std::async(std::launch::async, [] { close_update_hand_over(); });
  // The release file does not exist yet, so the installer is still in its loop when this answer
  // arrives.
  ASSERT_TRUE(std::holds_alternative<records::response::Ok>(reply.get()));
  EXPECT_THAT(env_.log_messages(), ::testing::Contains(::testing::StartsWith("service stopping while the installer runs")));
  // The stop waits for the application's end.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  requester_.reset();
  closed.get();
  EXPECT_FALSE(std::filesystem::exists(programs_ / "app-ran"));
  // The marker is what carries the pending relaunch over to the next start, so the stopping
  // service must leave it.
  EXPECT_TRUE(std::filesystem::exists(update_marker_path()));
  // A request meanwhile is refused.
  EXPECT_EQ(error_of(good_request()), "the service is stopping");

  tallowen::test::write_file(programs_ / "release", "go");
  // Opening again and then calling the relaunch plays the next start of the service within the
  // same process.
  open_update_hand_over();
  relaunch_after_update();
  ASSERT_TRUE(appears(programs_ / "app-ran"));
  EXPECT_EQ(tallowen::test::read_file(programs_ / "app-ran"), fmt::format("{} --updated\n", ::getuid()));
}

// The ordinary start of a service: an application is installed, but with no marker it is not
// launched and nothing is logged.
TEST_F(Relaunch, WithoutTheMarkerNothingHappens) {
  app_program();
  relaunch_after_update();
  EXPECT_TRUE(env_.log_messages().empty());
}

}  // namespace
}  // namespace tallowen::blocker
