// Fonts loaded on one head with the font path of their opening: the
// server's own narrower path is widened just for the load and put back,
// and the server is not left grabbed. Also the configured fontPath list's
// verdict on one element.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "Proxy/config/config.h"
#include "Proxy/resources/records.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/fontpath.h"
#include "support/inproc/headsrig.h"
#include "support/clients/xprogram.h"

namespace palvon {
namespace {

using test::HeadsRig;

// Matched against the output of xset q, because the server's default path is expected to hold this
// directory after the font path is put back.
const char* const kMisc = "/usr/share/fonts/X11/misc";

// Copies the names into strings before the Xlib array is freed, so the result outlives it; the
// null check skips XFreeFontPath when no array came back.
std::vector<std::string> serverPath(Display* d) {
  int n = 0;
  char** paths = XGetFontPath(d, &n);
  std::vector<std::string> out(paths, paths + n);
  if (paths) XFreeFontPath(paths);
  return out;
}

TEST(HeadFontPath, AnInWindowHeadLoadsWithTheFontsPathAndPutsItsOwnBack) {
  HeadsRig rig({{"-screen", "0", "800x600x24"}});
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(rig.configure("options InWindow\nwindow @0.0 tags notManaged\n"), "");
  ASSERT_EQ(rig.start(), "");
  Head* head = rig.head(0, 0);
  Display* d = XOpenDisplay(rig.display(0).c_str());
  ASSERT_NE(d, nullptr);
  // The server's own path lacks the directory the font came from.
  char builtIns[] = "built-ins";
  char* narrow[] = {builtIns};
  // Narrows the server's path to built-ins only, so the directory the font is opened from is
  // missing when the load starts.
  XSetFontPath(d, narrow, 1);
  XSync(d, False);
  ASSERT_EQ(serverPath(d), std::vector<std::string>{"built-ins"});

  char name[] = "9x15";
  char misc[] = "/usr/share/fonts/X11/misc";
  // The font's own opening path, misc first, is what the load has to put in place for a moment.
  char* opened[] = {misc, builtIns};
  FontRecord font{};
  font.name = name;
  font.fontPath = opened;
  font.fontPathCount = 2;
  Font id = loadHeadFontForGLX(head, &font, false);
  EXPECT_NE(id, 0u);
  // Querying the id on the head's own connection shows that the returned id names a font the
  // server really loaded.
  XFontStruct* info = XfsQueryFont(head->display, id);
  EXPECT_NE(info, nullptr);
  if (info) XFreeFontInfo(nullptr, info, 1);
  // The path is the server's again, and nothing holds the server: another
  // program gets through at once.
  EXPECT_EQ(serverPath(d), std::vector<std::string>{"built-ins"});
  // If the server were still grabbed, xset would block, and the 5000 ms limit would report it as
  // timed out.
  test::ProgramResult q = test::runProgram({"xset", "q"}, rig.display(0), 5000);
  EXPECT_FALSE(q.timedOut);
  EXPECT_EQ(q.status, 0);
  XCloseDisplay(d);
}

TEST(HeadFontPath, APathThatHoldsEveryElementIsLeftAlone) {
  HeadsRig rig({{"-screen", "0", "800x600x24"}});
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(rig.configure("options InWindow\nwindow @0.0 tags notManaged\n"), "");
  ASSERT_EQ(rig.start(), "");
  Head* head = rig.head(0, 0);
  char misc[] = "/usr/share/fonts/X11/misc";
  char* wanted[] = {misc};
  SavedFontPath saved;
  // The server's default path already holds misc, so nothing is saved (paths stays null), yet
  // grabbed shows the server is still taken for the call.
  setTemporaryFontPath(head, wanted, 1, &saved);
  EXPECT_EQ(saved.grabbed, 1u);
  EXPECT_EQ(saved.paths, nullptr);
  // Passing an empty saved path only drops the grab; the xset check below shows misc was never
  // taken off the path.
  restoreFontPath(nullptr, head, &saved);
  EXPECT_EQ(saved.grabbed, 0u);
  test::ProgramResult q = test::runProgram({"xset", "q"}, rig.display(0), 5000);
  EXPECT_FALSE(q.timedOut);
  EXPECT_NE(q.out.find(kMisc), std::string::npos);
}

// --- The configured list ----------------------------------------------------------------

struct ListCase {
  const char* name;
  std::vector<std::pair<bool, std::string>> list;
  const char* element;
  bool enabled;
};

class FontPathList : public ::testing::TestWithParam<ListCase> {};

TEST_P(FontPathList, DecidesByTheLastEntryNamingTheElement) {
  std::vector<NameFlag> entries;
  // The entries borrow the parameter's strings; both the vector and the strings outlive the check,
  // and the old list is put back after it.
  for (const auto& [on, path] : GetParam().list) entries.push_back(NameFlag{on ? 1u : 0u, const_cast<char*>(path.c_str())});
  NameFlag* savedList = proxyConfig.fontPath;
  u32 savedCount = proxyConfig.fontPathCount;
  proxyConfig.fontPath = entries.data();
  proxyConfig.fontPathCount = u32(entries.size());
  EXPECT_EQ(isFontPathElementEnabled(GetParam().element), GetParam().enabled);
  proxyConfig.fontPath = savedList;
  proxyConfig.fontPathCount = savedCount;
}

// Each case is traced through the rule: an on-entry enables only named elements, an off-entry
// disables only named ones, and a later match overrides an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Lists, FontPathList,
    ::testing::Values(ListCase{"EmptyListTakesAll", {}, "/a", true},
                      ListCase{"NamedOn", {{true, "/a"}}, "/a", true},
                      ListCase{"UnnamedAfterAnOnList", {{true, "/a"}}, "/b", false},
                      ListCase{"UnnamedAfterAnOffList", {{false, "/a"}}, "/b", true},
                      ListCase{"NamedOff", {{false, "/a"}, {true, "/b"}}, "/a", false},
                      ListCase{"TheLastMatchWins", {{true, "/a"}, {false, "/a"}}, "/a", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvon
