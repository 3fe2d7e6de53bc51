// Head settings applied to heads of real servers: through the entry the
// META request will use, a new clip rectangle moves the head's windows and
// a role tag is refused once the head runs; a turned head widens its meta
// screen by its height; the keyboard-map tool runs with its words as they
// are.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Proxy/config/config.h"
#include "Proxy/heads/open.h"
#include "Proxy/heads/screen.h"
#include "Proxy/heads/settings.h"
#include "Proxy/servers/display.h"
#include "support/inproc/headsrig.h"
#include "support/system/tempdir.h"
#include "support/clients/xprogram.h"

namespace palvon {
namespace {

using test::HeadsRig;

const std::vector<std::string> kLarge = {"-screen", "0", "1280x1024x24"};

// The second server's head gets a new physical rectangle while the proxy runs, addressed by its
// id; the error text is null on success.
TEST(SettingsAtRunTime, ANewClipRectangleMovesTheHeadWindow) {
  HeadsRig rig({kLarge, kLarge});
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(rig.configure("screen @0.0\nscreen @1.0\n"), "");
  ASSERT_EQ(rig.start(), "");
  Head* second = rig.head(0, 1);
  HeadSettings settings{};
  settings.physicalX = 100, settings.physicalY = 50, settings.physicalWidth = 600, settings.physicalHeight = 400;
  // The mask names which fields of settings are given, here all four physical ones.
  ASSERT_EQ(applyScreenSettingsById(nullptr, second->id,
                                    kHeadGivenPhysicalX | kHeadGivenPhysicalY | kHeadGivenPhysicalWidth |
                                        kHeadGivenPhysicalHeight,
                                    &settings),
            nullptr);
  auto tree = test::windowTree(rig.display(1));
  const test::TreeWindow* window = test::findWindow(tree, second->window);
  ASSERT_NE(window, nullptr);
  // The clip rectangle grown by the border of one pixel.
  EXPECT_EQ(window->x, 99);
  EXPECT_EQ(window->y, 49);
  EXPECT_EQ(window->width, 602);
  EXPECT_EQ(window->height, 402);
  const test::TreeWindow* inner = test::findWindow(tree, second->innerWindow);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->width, 600);
  EXPECT_EQ(inner->height, 400);
  // Without zoom the logical size follows, and the meta root moves along.
  EXPECT_EQ(second->logical.width, 600);
  const test::TreeWindow* root = test::findWindow(tree, second->rootWindow);
  ASSERT_NE(root, nullptr);
  // The meta root sits inside the head at minus the head's logical x, so meta x logical.x lands on
  // the inner window's left edge.
  EXPECT_EQ(root->x, -second->logical.x);

  // Only the atom tag is added to the head's current tags, so the refusal can only be about that
  // tag.
  settings.tags = getHeadTags(second) | kHeadTagAtom;
  EXPECT_EQ(std::string(applyScreenSettingsById(nullptr, second->id, kHeadGivenTags, &settings)),
            "Can't change tag 'atom' on " + std::string(second->name) + ": not at runtime");
}

TEST(SettingsAtStartUp, AQuarterTurnAddsTheHeadsHeight) {
  HeadsRig rig({kLarge, kLarge});
  ASSERT_TRUE(rig.ok());
  // With borders of 0 each head's area is its whole server: the quarter-turned head's 1024 height
  // adds to the width (1280 + 1024), and its 1280 width sets the height.
  ASSERT_EQ(rig.configure("options Tavel\nscreen @0.0 borderWidth 0\nscreen @1.0 borderWidth 0 rotation quarter\n"), "");
  ASSERT_EQ(rig.start(), "");
  EXPECT_EQ(rig.screen(0)->width, 1280u + 1024u);
  EXPECT_EQ(rig.screen(0)->height, 1280u);
}

// --- The keyboard-map tool ------------------------------------------------------------------

class KeyboardMapTool : public testing::Test {
 protected:
  // Builds home/bin and etc in a temporary directory, puts the tool there, points PALVON_HOME and
  // PALVON_ETC at them, then starts the proxy.
  void SetUp() override {
    ASSERT_TRUE(rig_.ok());
    home_ = install_.path() + "/home";
    etc_ = install_.path() + "/etc";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home_ + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(etc_.c_str(), 0700), 0);
    std::string tool = home_ + "/bin/vorkel";
    // The tool exits 2 unless its first word is -display, so the map runs only when the display
    // and map name come as separate words in that order.
    test::writeFile(tool, "#!/bin/sh\n[ \"$1\" = -display ] || exit 2\nexec xmodmap -display \"$2\" \"$3\"\n");
    ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
    setenv("PALVON_HOME", home_.c_str(), 1);
    setenv("PALVON_ETC", etc_.c_str(), 1);
    ASSERT_EQ(rig_.configure("screen @0.0\n"), "");
    ASSERT_EQ(rig_.start(), "");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    // Working in the temporary directory puts any file made by a relative name, such as x below,
    // where the test can look for it.
    ASSERT_EQ(chdir(install_.path().c_str()), 0);
  }
  void TearDown() override {
    // cwd_ stays empty when SetUp stopped before getcwd, and then there is no directory to return
    // to.
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    unsetenv("PALVON_HOME");
    unsetenv("PALVON_ETC");
  }
  // Applies only the keyboard mapping to the single head and gives the error text, or an empty
  // string.
  std::string apply(const char* map) {
    HeadSettings settings{};
    settings.keyboardMapping = const_cast<char*>(map);
    const char* error =
        applyScreenSettingsById(nullptr, rig_.head(0, 0)->id, kHeadGivenKeyboardMapping, &settings);
    return error ? error : "";
  }

  HeadsRig rig_{{{"-screen", "0", "320x240x24"}}};
  test::TempDir install_;
  std::string home_, etc_, cwd_;
};

TEST_F(KeyboardMapTool, RunsOnTheHeadsServer) {
  // Only the bare name is passed; the file lies under PALVON_ETC.
  test::writeFile(etc_ + "/keys.map", "keycode 38 = q Q\n");
  ASSERT_EQ(apply("keys.map"), "");
  std::string keys = test::runProgram({"xmodmap", "-pke"}, rig_.display(0)).out;
  // xmodmap -pke pads keycodes to three places, hence two spaces before 38.
  EXPECT_NE(keys.find("keycode  38 = q Q"), std::string::npos) << keys;
}

TEST_F(KeyboardMapTool, AMapNameIsNeverReadByAShell) {
  // A shell reading this name would run touch x; the apply must still report no error.
  EXPECT_EQ(apply(";touch x;"), "");
  struct stat info;
  EXPECT_NE(stat((install_.path() + "/x").c_str(), &info), 0);
  EXPECT_NE(stat((etc_ + "/x").c_str(), &info), 0);
  // The working directory is the temporary one, so this also checks where a shell's touch would
  // have written.
  EXPECT_NE(stat("x", &info), 0);
}

}  // namespace
}  // namespace palvon
