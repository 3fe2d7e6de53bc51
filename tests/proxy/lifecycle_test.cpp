// The life cycle's own rules: the at-exit order, the signals' flags, the
// limits the start-up clamps, the local server's command words, the
// generated authorization file and the order of the credential look-up.
#include <gtest/gtest.h>
#include <X11/Xauth.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "Proxy/config/config.h"
#include "Proxy/lifecycle.h"
#include "Proxy/links/localserver.h"
#include "Proxy/links/serverauth.h"
#include "Proxy/proxystate.h"
#include "Proxy/startup.h"
#include "base/hostclock.h"
#include "base/logging.h"
#include "base/orders.h"
#include "support/system/configtext.h"
#include "support/system/tempdir.h"

namespace palvon {
namespace {

using test::TempDir;

// Each test points this at its own local vector before registering callbacks, and the callbacks
// append their marks to it, so the order they ran in can be compared afterwards.
std::vector<int>* calls;

void first(int) { calls->push_back(1); }
// A callback may take itself off the stack while it runs.
void second(int) {
  calls->push_back(2);
  // Removing itself mid-run does not skip the next callback: the expected order 1, 2, 3 shows
  // third still runs after second.
  unregisterAtExit(second);
}
void third(int) { calls->push_back(3); }
// Does nothing; it only fills slots when counting capacity.
void idle(int) {}

TEST(AtExit, CallbacksRunInTheOrderOfRegistration) {
  std::vector<int> order;
  calls = &order;
  ASSERT_TRUE(registerAtExit(first));
  ASSERT_TRUE(registerAtExit(second));
  ASSERT_TRUE(registerAtExit(third));
  // Unregistering and registering third again leaves it last, so the order is still 1, 2, 3.
  unregisterAtExit(third);
  ASSERT_TRUE(registerAtExit(third));
  runAtExitCallbacks();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // A second run adds nothing, so the first run emptied the stack.
  runAtExitCallbacks();
  EXPECT_EQ(order.size(), 3u) << "each runs once";
  // Registering the same function repeatedly succeeds, so duplicates are allowed; all kAtExitSlots
  // slots are free because the previous run emptied the stack.
  for (u32 i = 0; i < kAtExitSlots; i++) EXPECT_TRUE(registerAtExit(idle));
  EXPECT_FALSE(registerAtExit(idle)) << "ten slots";
  // Emptying the stack here keeps the filler callbacks from reaching the next test.
  runAtExitCallbacks();
}

// The argument is the address of an int owned by the test, read back when the callback runs.
void noteArgument(void* argument) { calls->push_back(*static_cast<int*>(argument)); }

// Callbacks with an argument share the stack and its order; removal takes
// the callback and its argument together, and each runs once.
TEST(AtExit, CallbacksWithAnArgumentShareTheStack) {
  std::vector<int> order;
  calls = &order;
  int four = 4, five = 5;
  ASSERT_TRUE(registerAtExit(first));
  ASSERT_TRUE(addExitCallback(noteArgument, &four));
  ASSERT_TRUE(addExitCallback(noteArgument, &five));
  // Only the pairing with &five is removed; the pairing with &four stays in place.
  removeExitCallback(noteArgument, &five);
  ASSERT_TRUE(registerAtExit(third));
  // Added again after third, so the trace becomes 1, 4, 3, 5.
  ASSERT_TRUE(addExitCallback(noteArgument, &five));
  runAtExitCallbacks();
  EXPECT_EQ(order, (std::vector<int>{1, 4, 3, 5}));
  runAtExitCallbacks();
  EXPECT_EQ(order.size(), 4u);
}

// A server lost while the exit puts its state back calls the exit again
// from inside: that error is logged, and the exit ends with its own reason
// and status, each step once.
[[noreturn]] void exitWithAnErrorOnTheWayOut() {
  // logInit takes a null-terminated char* array, so the name is copied into a writable array
  // first.
  char name[] = "palvon";
  char* argv[] = {name, nullptr};
  logInit(1, argv, "test", "");
  // Registered first, so it runs first: it calls exitProxy again with status 1. The expected
  // output shows that call logged with "(while exiting)", while the process still exits with
  // status 0.
  registerAtExit([](int) { exitProxy("Broken connection to display :9", 1); });
  // The expected output shows this text after the nested error, so the nested exitProxy call
  // returns instead of ending the process.
  registerAtExit([](int) { fprintf(stderr, "second callback\n"); });
  exitProxy("Received exit signal 2", 0);
}

TEST(Exit, AnErrorOnTheWayOutKeepsTheFirstReason) {
  // The fast style forks the test process directly instead of re-running the test binary.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The regex fixes the order: the exit notice, then the nested error, then the second callback,
  // then the final line with the first reason.
  EXPECT_EXIT(exitWithAnErrorOnTheWayOut(), ::testing::ExitedWithCode(0),
              "Exiting: Received exit signal 2.*Broken connection to display :9 \\(while exiting\\).*"
              "second callback.*EXITED: Received exit signal 2");
}

TEST(Signals, HandlersOnlyNoteAndTheLoopActs) {
  // The order queue must exist before handlePendingSignals can stop the loop through it.
  ordersInit();
  // Resetting proxyLife starts the test with no exit reason and no reset recorded.
  proxyLife = ProxyLife{};
  // The handler is called directly, not through raise, so the test sees exactly what it records.
  onExitSignal(SIGTERM);
  EXPECT_EQ(proxyLife.exitReason, nullptr) << "nothing happens inside the handler";
  // Only here does the recorded signal become a reason string holding the signal number, 15 for
  // SIGTERM.
  handlePendingSignals();
  ASSERT_NE(proxyLife.exitReason, nullptr);
  EXPECT_STREQ(proxyLife.exitReason, "Received exit signal 15");
  // ordersRun returns the stop value, which for an exit is the reason pointer itself.
  EXPECT_EQ(ordersRun(0), reinterpret_cast<uintptr_t>(proxyLife.exitReason)) << "the loop stops with the reason";
  onResetSignal(SIGHUP);
  handlePendingSignals();
  EXPECT_EQ(proxyLife.resetBySignal, 1);
  // A reset signal stops the loop with kResetStop instead of a reason.
  EXPECT_EQ(ordersRun(0), reinterpret_cast<uintptr_t>(kResetStop));
  onExitSignal(SIGINT);
  handlePendingSignals();
  EXPECT_STREQ(proxyLife.exitReason, "Received exit signal 15") << "the first reason stays";
  // The loop runs once more before ordersFreeAll releases the queue.
  ordersRun(0);
  ordersFreeAll();
}

// --- Limits -----------------------------------------------------------------------------

struct LimitCase {
  // Bit set of kGiven flags saying which of the three fields below the configuration set.
  u32 given;
  u32 maximumRequestSize, buttons, keycodes;
  // What setProxyStateDefaults should derive from the three fields.
  u32 expectedRequestBytes, expectedButtons, expectedKeycodes;
};

class Limits : public ::testing::TestWithParam<LimitCase> {};

// The start-up's own guard, whatever the configuration let through.
TEST_P(Limits, ConfiguredValuesAreClamped) {
  // Parsing an empty word list puts proxyConfig back to its defaults before the case overrides
  // fields.
  ASSERT_EQ(test::parseConfigWords({}), "");
  const LimitCase& c = GetParam();
  proxyConfig.given = c.given;
  proxyConfig.maximumRequestSize = c.maximumRequestSize;
  proxyConfig.numberOfButtons = c.buttons;
  proxyConfig.numberOfKeyCodes = c.keycodes;
  setProxyStateDefaults();
  EXPECT_EQ(proxyState.maxRequestBytes, c.expectedRequestBytes);
  EXPECT_EQ(proxyState.pointerButtons, c.expectedButtons);
  EXPECT_EQ(proxyState.keycodeCount, c.expectedKeycodes);
  // These three stay fixed whatever the case: a 0xffffffff big-request limit, and resource ids
  // split as a 20-bit mask 0xfffff with shift 20.
  EXPECT_EQ(proxyState.maxBigRequestBytes, 0xffffffffu);
  EXPECT_EQ(proxyState.resourceIdMask, 0xfffffu);
  EXPECT_EQ(proxyState.resourceIdShift, 20u);
}

constexpr u32 kAll = kGivenMaximumRequestSize | kGivenNumberOfButtons | kGivenNumberOfKeyCodes;

// With given 0, the fields are ignored and the defaults 0x3fffc, 32 and 248 apply. With every flag
// set, request size 2 comes out as 0x3fffc, 4 stays 4, and 0x3fffd is cut to 0x3fffc. Buttons
// clamp into 1..32 (0 becomes 1, 33 becomes 32), and key codes into 1..248 (300 becomes 248, 0
// becomes 1).
INSTANTIATE_TEST_SUITE_P(Start, Limits,
                         ::testing::Values(LimitCase{0, 2, 0, 300, 0x3fffc, 32, 248},
                                           LimitCase{kAll, 2, 0, 300, 0x3fffc, 1, 248},
                                           LimitCase{kAll, 4, 33, 0, 4, 32, 1},
                                           LimitCase{kAll, 0x3fffc, 32, 248, 0x3fffc, 32, 248},
                                           LimitCase{kAll, 0x3fffd, 5, 100, 0x3fffc, 5, 100}));

// --- The local server's words -------------------------------------------------------------

struct WordsCase {
  // The server command as single-space-separated words; kept is the filtered result joined the
  // same way.
  std::string command;
  std::string kept;
  u32 display;
  u32 xdmcpMode;
  // Empty means the XDMCP host is not checked.
  std::string xdmcpHost;
};

// Runs of spaces separate words. On the last word, find returns npos, so substr takes the rest and
// the next find_first_not_of from npos ends the loop.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    size_t end = text.find(' ', at);
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

class LocalServerCommand : public ::testing::TestWithParam<WordsCase> {};

TEST_P(LocalServerCommand, XdmcpOptionsAreTakenOverAndTheFirstDisplayStays) {
  ASSERT_EQ(test::parseConfigWords({}), "");
  std::vector<std::string> words = split(GetParam().command);
  std::vector<char*> raw;
  // The pointers point into the strings in words, so words must outlive the filter call.
  for (std::string& w : words) raw.push_back(w.data());
  LocalServerWords kept;
  // A null result means success; otherwise the result is an error message.
  ASSERT_EQ(filterLocalServerWords(u32(raw.size()), raw.data(), &kept), nullptr);
  std::string joined;
  for (u32 i = 0; i < kept.count; i++) joined += (i ? " " : "") + std::string(kept.words[i]);
  EXPECT_EQ(joined, GetParam().kept);
  EXPECT_EQ(kept.displayNumber, GetParam().display);
  EXPECT_EQ(proxyConfig.xdmcpMode, GetParam().xdmcpMode);
  if (!GetParam().xdmcpHost.empty()) {
    EXPECT_STREQ(proxyConfig.xdmcpHost, GetParam().xdmcpHost.c_str());
  }
  freeLocalServerWords(&kept);
}

// -query gives mode 3 and -indirect (matched in any case) gives mode 2, each taking its host.
// -broadcast gives mode 1. -once, and -port, -cookie, -class and -displayID with their values, are
// dropped, as is a second display word. -auth stays. With no display word the number is 0. In the
// last case, -broadcast sets the mode after -query without clearing the host "dm".
INSTANTIATE_TEST_SUITE_P(
    Words, LocalServerCommand,
    ::testing::Values(WordsCase{"Xvfb :5 -screen 0 64x64x8", "Xvfb :5 -screen 0 64x64x8", 5, 0, ""},
                      WordsCase{"Xvfb :5 -query dm -once :6 -port 178", "Xvfb :5", 5, 3, "dm"},
                      WordsCase{"X -INDIRECT chooser -cookie c -class k -displayID d", "X", 0, 2, "chooser"},
                      WordsCase{"X -broadcast -auth /a/file :2", "X -auth /a/file :2", 2, 1, ""},
                      WordsCase{"-query dm -broadcast", "", 0, 1, "dm"}));

TEST(LocalServerCommand, APortOutsideSixteenBitsIsRefused) {
  const char* words[] = {"Xvfb", ":5", "-port", "70000"};
  LocalServerWords kept;
  // 70000 is above 65535, so the filter returns this message.
  EXPECT_STREQ(filterLocalServerWords(4, const_cast<char**>(words), &kept),
               "Invalid value '70000' for statement serverCommand -port - A port lies between 1 and 65535");
}

TEST(LocalServerCommand, AnAuthorityFileNamesTheProxysClientsFileWhenNoneIsSet) {
  // Clearing the credentials first leaves no authority file set, which is the case under test.
  forgetServerCredentials();
  const char* words[] = {"X", "-auth", "/some/cookies", ":4"};
  LocalServerWords kept;
  ASSERT_EQ(filterLocalServerWords(4, const_cast<char**>(words), &kept), nullptr);
  EXPECT_TRUE(kept.hasAuth);
  EXPECT_STREQ(kept.authFile, "/some/cookies");
  // The -auth path also becomes the authority file for the proxy's clients.
  EXPECT_STREQ(authorityFile(), "/some/cookies");
  freeLocalServerWords(&kept);
  forgetServerCredentials();
}

// --- Credentials ---------------------------------------------------------------------------

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetServerCredentials();
    // Generated files go into the temporary directory. XAUTHORITY names a path that does not
    // exist, so the tests can check that it is left unchanged.
    setenv("PALVON_VAR", dir.path().c_str(), 1);
    setenv("XAUTHORITY", "/nonexistent/untouched", 1);
  }
  void TearDown() override { forgetServerCredentials(); }
  // name:data of what the look-up finds for this host, or "".
  std::string find(u32 number, const std::string& host = hostName(), bool clientNamed = false) {
    char *name = nullptr, *data = nullptr;
    u16 nameLength = 0, dataLength = 0;
    // The host is passed with an explicit length. On success, name and data are heap buffers that
    // find frees after copying them.
    if (!findServerAuthorization(host.c_str(), u32(host.size()), number, kFamilyLocalAuth, &name, &nameLength, &data,
                                 &dataLength, clientNamed))
      return "";
    std::string found = std::string(name, nameLength) + ":" + std::string(data, dataLength);
    free(name);
    free(data);
    return found;
  }
  // Built before SetUp runs, so its path is ready there.
  TempDir dir;
};

TEST_F(Credentials, TheGeneratedFileIsPrivateRandomAndRemembered) {
  const char* path = nullptr;
  // A null result is success, and path is set to palvo-7 inside the PALVON_VAR directory.
  ASSERT_EQ(writeAuthorizationFile(7, &path), nullptr);
  EXPECT_EQ(std::string(path), dir.file("palvo-7"));
  struct stat info {};
  ASSERT_EQ(lstat(path, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  FILE* file = fopen(path, "rb");
  ASSERT_NE(file, nullptr);
  // The file should hold exactly one record: local family, this host, display "7", and a 16-byte
  // MIT-MAGIC-COOKIE-1.
  Xauth* record = XauReadAuth(file);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->family, kFamilyLocalAuth);
  EXPECT_EQ(std::string(record->address, record->address_length), hostName());
  EXPECT_EQ(std::string(record->number, record->number_length), "7");
  EXPECT_EQ(std::string(record->name, record->name_length), "MIT-MAGIC-COOKIE-1");
  ASSERT_EQ(record->data_length, 16);
  std::string cookie(record->data, 16);
  XauDisposeAuth(record);
  EXPECT_EQ(XauReadAuth(file), nullptr) << "one record";
  fclose(file);
  EXPECT_EQ(find(7), "MIT-MAGIC-COOKIE-1:" + cookie) << "kept as a permanent entry";
  // Passing false is the reset case, which leaves permanent entries alone.
  clearAuthorizationEntries(false);
  EXPECT_EQ(find(7), "MIT-MAGIC-COOKIE-1:" + cookie) << "a reset keeps it";
  // A second file takes the place of the first, with a fresh cookie; a link
  // put where the file goes is replaced, not followed.
  std::string victim = dir.file("victim");
  test::writeFile(victim, "keep");
  unlink(path);
  // A symbolic link is planted where the file is about to be written, pointing at victim.
  ASSERT_EQ(symlink(victim.c_str(), dir.file("palvo-7").c_str()), 0);
  // Passing true also drops permanent entries, so the old cookie goes too.
  clearAuthorizationEntries(true);
  ASSERT_EQ(writeAuthorizationFile(7, &path), nullptr);
  // The victim keeps its text and the path is now a regular file, so writing replaced the link.
  EXPECT_EQ(test::readFile(victim), "keep");
  ASSERT_EQ(lstat(path, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_NE(find(7), "MIT-MAGIC-COOKIE-1:" + cookie);
  EXPECT_STREQ(getenv("XAUTHORITY"), "/nonexistent/untouched");
}

TEST_F(Credentials, TheServerFileComesFirstAndItsBestTypeWins) {
  std::string host = hostName();
  std::string server = dir.file("server");
  // Display 3 has two cookie types, display 5 has another host, display 6 is wild, and "anyhost"
  // has an empty number.
  test::writeAuthorityFile(server, {{kFamilyLocalAuth, host, "3", "MIT-MAGIC-COOKIE-1", "mit"},
                        {kFamilyLocalAuth, host, "3", "XDM-AUTHORIZATION-1", "xdm"},
                        {kFamilyLocalAuth, host, "4", "MIT-MAGIC-COOKIE-1", "four"},
                        {kFamilyLocalAuth, "elsewhere", "5", "MIT-MAGIC-COOKIE-1", "other"},
                        {kFamilyWildAuth, "", "6", "MIT-MAGIC-COOKIE-1", "wild"},
                        {kFamilyLocalAuth, "anyhost", "", "MIT-MAGIC-COOKIE-1", "any"}});
  // The server's file is consulted before the learnt entries.
  setServerAuthorityFile(server.c_str());
  // The arguments are family, host, display, type name with its length (18), data with its length,
  // and a last flag of false, which marks the entry as not permanent.
  ASSERT_EQ(addAuthorizationEntry(kFamilyLocalAuth, host.c_str(), 4, "MIT-MAGIC-COOKIE-1", 18,
                                  reinterpret_cast<const u8*>("learnt"), 6, false),
            nullptr);
  // Stored as "OtherHost" but looked up as "otherhost" below.
  ASSERT_EQ(addAuthorizationEntry(kFamilyLocalAuth, "OtherHost", 8, "MIT-MAGIC-COOKIE-1", 18,
                                  reinterpret_cast<const u8*>("entry"), 5, false),
            nullptr);
  // Both display-3 records match; XDM-AUTHORIZATION-1 is preferred over MIT-MAGIC-COOKIE-1.
  EXPECT_EQ(find(3), "XDM-AUTHORIZATION-1:xdm");
  EXPECT_EQ(find(4), "MIT-MAGIC-COOKIE-1:four") << "the file before the entries";
  EXPECT_EQ(find(5), "") << "another host's record";
  EXPECT_EQ(find(6), "MIT-MAGIC-COOKIE-1:wild") << "a wild record matches any host";
  EXPECT_EQ(find(8, "otherhost"), "MIT-MAGIC-COOKIE-1:entry") << "entries by host in any case";
  EXPECT_EQ(find(10, "anyhost"), "MIT-MAGIC-COOKIE-1:any") << "a record without a number matches any number";
  // A display a client named gets only the records of its own name.
  EXPECT_EQ(find(3, host, true), "XDM-AUTHORIZATION-1:xdm");
  EXPECT_EQ(find(6, host, true), "") << "no wild record";
  EXPECT_EQ(find(10, "anyhost", true), "") << "no record without a number";
  EXPECT_EQ(find(8, "otherhost", true), "") << "no learnt entry";
  clearAuthorizationEntries(false);
  EXPECT_EQ(find(8, "otherhost"), "") << "learnt entries go at a reset";
  EXPECT_STREQ(getenv("XAUTHORITY"), "/nonexistent/untouched");
}

TEST_F(Credentials, TheProxysOwnFileIsLearntForThisHost) {
  std::string clients = dir.file("clients");
  // The record names "localhost" and display 0, yet it answers below for this host and display 9.
  test::writeAuthorityFile(clients, {{kFamilyLocalAuth, "localhost", "0", "MIT-MAGIC-COOKIE-1", "own"}});
  // Sets the file for the proxy's own clients, which is separate from the server's file.
  setAuthorityFile(clients.c_str());
  EXPECT_EQ(find(9, hostName(), true), "") << "never for a display a client named";
  EXPECT_EQ(find(9), "MIT-MAGIC-COOKIE-1:own");
  // Learnt for display 9, as a non-permanent entry.
  setAuthorityFile("");
  unlink(clients.c_str());
  // The file is unset and deleted, so this answer can only come from the entry learnt earlier.
  EXPECT_EQ(find(9), "MIT-MAGIC-COOKIE-1:own");
  clearAuthorizationEntries(false);
  // The reset removes it because it is not permanent.
  EXPECT_EQ(find(9), "");
}

}  // namespace
}  // namespace palvon
