// The local service's focus-sound files: a short WAV loop for every playable sound of the library, nothing for a
// pending sound or any other path.
#include <gtest/gtest.h>
#include <httplib.h>

#include "bin/tallowen-account-service/service.hpp"

namespace {

TEST(FocusSoundFiles, PlayableSoundsAnswerALoopOthersNothing) {
  tallowen::account_service::AccountService service;
  const auto port = service.start();
  ASSERT_TRUE(port) << port.error();
  httplib::Client client("127.0.0.1", *port);
  const auto athens = client.Get("/Sounds/1%20-%20Coffee%20Shops/athens.mp3");
  ASSERT_TRUE(athens);
  EXPECT_EQ(athens->status, 200);
  EXPECT_EQ(athens->get_header_value("Content-Type"), "audio/wav");
  ASSERT_GT(athens->body.size(), 44u);
  EXPECT_EQ(athens->body.substr(0, 4), "RIFF");
  EXPECT_EQ(athens->body.substr(8, 8), "WAVEfmt ");
  // Each sound has its own pitch, so two sounds differ.
  const auto pomodoro = client.Get("/Sounds/6%20-%20Pomodoro/sonora_pomodoro.mp3");
  ASSERT_TRUE(pomodoro);
  EXPECT_EQ(pomodoro->status, 200);
  EXPECT_NE(pomodoro->body, athens->body);
  // Players ask for ranges of the file.
  const auto range = client.Get("/Sounds/3%20-%20Nature/gem_lake.mp3", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "RIFF");
  for (const char* path : {"/Sounds/1%20-%20Coffee%20Shops/reykjavik.mp3", "/Sounds/1%20-%20Coffee%20Shops/athens.wav",
                           "/Sounds/2%20-%20Offices/athens.mp3", "/Sounds/../Sounds/1%20-%20Coffee%20Shops/athens.mp3",
                           "/Sounds/athens.mp3", "/Sounds/"}) {
    const auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
}

}  // namespace
