// Installation paths from the environment, the log file name and the
// product texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Proxy/clients/client.h"
#include "Proxy/config/files.h"
#include "Proxy/startup.h"
#include "support/system/tempdir.h"

namespace palvon {
namespace {

// Sets the three installation variables for one test and restores them.
class InstallEnvironment : public ::testing::Test {
 protected:
  // Saves each installation variable, with null for an unset one, so TearDown can unset it instead
  // of setting it to an empty value.
  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      const char* value = getenv(kNames[i]);
      saved_[i] = value ? std::make_unique<std::string>(value) : nullptr;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; i++) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Returns the built path, or the error text prefixed with "error: ", so one EXPECT_EQ checks
  // both outcomes.
  static std::string path(const char* name, u32 kind) {
    char out[kInstallPathSize];
    const char* error = makeInstallPath(name, kind, out);
    return error ? std::string("error: ") + error : std::string(out);
  }
  // The order matches the saved_ slots: saved_[i] holds the old value of kNames[i].
  static constexpr const char* kNames[3] = {"PALVON_HOME", "PALVON_ETC", "PALVON_VAR"};
  std::unique_ptr<std::string> saved_[3];
};

TEST_F(InstallEnvironment, PathsByKind) {
  set("PALVON_HOME", "/opt/p/");
  set("PALVON_ETC", "/etc/p");
  set("PALVON_VAR", "/var/p");
  // A trailing slash on PALVON_HOME gives no double slash, just like the form without it.
  EXPECT_EQ(path("tool", kPathBin), "/opt/p/bin/tool");
  set("PALVON_HOME", "/opt/p");
  EXPECT_EQ(path("tool", kPathBin), "/opt/p/bin/tool");
  EXPECT_EQ(path("de", kPathLocale), "/opt/p/share/locale/de");
  EXPECT_EQ(path("index.html", kPathManual), "/opt/p/share/manual/index.html");
  EXPECT_EQ(path("palvon.conf", kPathEtc), "/etc/p/palvon.conf");
  EXPECT_EQ(path("x.log", kPathLog), "/var/p/logs/x.log");
  EXPECT_EQ(path("data", kPathVar), "/var/p/data");
  EXPECT_STREQ(getDocumentationPage(), "/opt/p/share/manual/index.html");
  // An absolute name is returned as it stands for every kind from kPathBin to kPathVar.
  for (u32 kind = kPathBin; kind <= kPathVar; kind++) EXPECT_EQ(path("/abs/name", kind), "/abs/name");
  set("PALVON_VAR", nullptr);
  // With PALVON_VAR unset, log and var names fall back to PALVON_ETC itself, without a logs/
  // subdirectory.
  EXPECT_EQ(path("x.log", kPathLog), "/etc/p/x.log");
  EXPECT_EQ(path("data", kPathVar), "/etc/p/data");
}

TEST_F(InstallEnvironment, MissingVariablesAreNamed) {
  for (const char* name : kNames) set(name, nullptr);
  const std::string tail = " not set - Be sure to start the wrapper script";
  EXPECT_EQ(path("tool", kPathBin), "error: Environment variable PALVON_HOME" + tail);
  EXPECT_EQ(path("a", kPathEtc), "error: Environment variable PALVON_ETC" + tail);
  EXPECT_EQ(path("a", kPathLog), "error: Environment variable PALVON_VAR" + tail);
  // With all three variables unset there is no home directory, the log goes to "stderr", and the
  // documentation page is a web address.
  EXPECT_EQ(getHomeDirectory(), nullptr);
  EXPECT_STREQ(getLogFileName(), "stderr");
  EXPECT_EQ(std::string(getDocumentationPage()).rfind("https://", 0), 0u);
}

TEST_F(InstallEnvironment, TemporaryNamesAreFreshPrivateFiles) {
  test::TempDir dir;
  set("PALVON_VAR", dir.path().c_str());
  // Each call creates a file under the prefix dir/palvo with a new name. The stat below shows it
  // exists with mode 0600.
  std::string first = path("palvo", kPathTemporary);
  std::string second = path("palvo", kPathTemporary);
  ASSERT_EQ(first.rfind(dir.path() + "/palvo", 0), 0u) << first;
  EXPECT_NE(first, second);
  struct stat info;
  ASSERT_EQ(stat(first.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  set("PALVON_VAR", (dir.path() + "/missing").c_str());
  // Inside a directory that does not exist no temporary file can be made, and the error says so.
  EXPECT_EQ(path("palvo", kPathTemporary).rfind("error: Can't create temporary file", 0), 0u);
}

TEST_F(InstallEnvironment, LogFileNameAndVersion) {
  set("PALVON_VAR", "/var/p");
  std::string log = getLogFileName();
  EXPECT_EQ(log.rfind("/var/p/logs/", 0), 0u) << log;
  // Before any display number is set, the log name ends in "-0.log".
  EXPECT_EQ(log.substr(log.size() - 6), "-0.log") << log;
  // The listeners' number is the one the log file is named by.
  setProxyDisplayNumber(17);
  log = getLogFileName();
  EXPECT_EQ(log.substr(log.size() - 7), "-17.log") << log;
  // Sets the global back to -1 so later tests do not see display 17.
  proxyDisplayNumber = -1;
  // 8.1 and the build date's day number (17 August 2021 is day 18856).
  EXPECT_STREQ(getProductVersion(), "8.1.18856");
  // EXPECT_EQ on two const char* compares the pointers, not the texts.
  EXPECT_EQ(getProductVersion(), getProductVersion()) << "one buffer";
}

}  // namespace
}  // namespace palvon
