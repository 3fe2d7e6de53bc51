// Display names: canonical forms, comparison and the thin-client look-up.
// Only this machine's own names are resolved (no traffic leaves the host).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Proxy/servers/display.h"
#include "base/hostclock.h"
#include "support/system/tempdir.h"

namespace palvon {
namespace {

// "@" in a row stands for this machine's host name.
std::string withHost(const char* text) {
  // Builds the name one character at a time and splices in hostName() at each '@', so one row
  // serves any machine: on a host named h, "@:12.0" becomes "h:12.0".
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p == '@') out += hostName();
    else out += *p;
  }
  return out;
}

struct CanonicalRow {
  const char* name;
  // Both strings pass through withHost before use, so a '@' here also stands for this machine's
  // host name.
  const char* canonical;  // null: invalid
};

// The rows drop the screen part (":0.1" gives ":0"). "unix:" and a bare leading colon name this
// host, and the loopback address is named localhost. A name with no display number, an empty
// number or a non-digit in it has no canonical form.
const CanonicalRow kCanonicalRows[] = {
    {":0", "@:0"},
    {"unix:3.1", "@:3"},
    {"@:12.0", "@:12"},
    {"localhost:0.1", "localhost:0"},
    {"tcp/localhost:5", "localhost:5"},
    {"localhost::2", "localhost:2"},
    {"127.0.0.1:4", "localhost:4"},
    {"localhost", nullptr},
    {"localhost:", nullptr},
    {"localhost:1a", nullptr},
    {"localhost:.1", nullptr},
};

class CanonicalTest : public ::testing::TestWithParam<CanonicalRow> {};

TEST_P(CanonicalTest, DropsTheScreenAndNamesTheHostCanonically) {
  std::string name = withHost(GetParam().name);
  const char* canonical = canonicalDisplayName(name.c_str());
  if (!GetParam().canonical) {
    // The returned pointer is streamed as the failure message, so an unexpected canonical form is
    // printed.
    EXPECT_EQ(canonical, nullptr) << canonical;
  } else {
    ASSERT_NE(canonical, nullptr);
    EXPECT_EQ(std::string(canonical), withHost(GetParam().canonical));
  }
}

INSTANTIATE_TEST_SUITE_P(Names, CanonicalTest, ::testing::ValuesIn(kCanonicalRows));

struct SameRow {
  const char* a;
  const char* b;
  bool same;
};

// Host names compare without regard to case, the screen part is ignored, and "unix:" matches this
// host's own name.
const SameRow kSameRows[] = {
    {":0", "@:0", true},
    {":0", "@:1", false},
    {"localhost:0", "127.0.0.1:0.0", true},
    {"unix:7", "@:7.1", true},
    {"LOCALHOST:3", "localhost:3", true},
};

class SameDisplayTest : public ::testing::TestWithParam<SameRow> {};

TEST_P(SameDisplayTest, ComparesNumbersAndCanonicalHosts) {
  std::string a = withHost(GetParam().a), b = withHost(GetParam().b);
  EXPECT_EQ(isSameDisplay(a.c_str(), b.c_str()), GetParam().same) << a << " / " << b;
}

INSTANTIATE_TEST_SUITE_P(Names, SameDisplayTest, ::testing::ValuesIn(kSameRows));

TEST(DisplayNames, LocalHostPrefixAndParsing) {
  std::string local = withHost("@:3.0");
  ASSERT_NE(stripLocalHostPrefix(local.c_str()), nullptr);
  // On success the result points at the text left after the local host name, colon included.
  EXPECT_STREQ(stripLocalHostPrefix(local.c_str()), ":3.0");
  // A host that only begins with "localhost" is not taken as the local prefix.
  EXPECT_EQ(stripLocalHostPrefix("localhostx:3"), nullptr);

  char* host = nullptr;
  u32 number = 0, family = 0;
  // The host comes back allocated, and the caller frees it.
  ASSERT_TRUE(parseDisplayName("unix/:9.2", &host, &number, &family));
  EXPECT_EQ(std::string(host), hostName());
  EXPECT_EQ(number, 9u);
  EXPECT_EQ(family, 256u);
  free(host);
  // A name with no colon and display number is rejected.
  EXPECT_FALSE(parseDisplayName("localhost", &host, &number, &family));
}

// --- The look-up command -------------------------------------------------------

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = getenv("PALVON_HOME");
    // An empty saved value stands for "unset", so TearDown unsets the variable rather than setting
    // it to "".
    savedHome = home ? home : "";
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0700), 0);
    program = dir.file("bin/sunRayLookup");
    // The script logs its second argument, one line per run. Names beginning "seat" answer
    // "thin:7". Names beginning "gone" print a message and exit with 3. Names beginning "blank"
    // print nothing and succeed. Any other name answers "other:1".
    test::writeFile(program,
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$2\" >> \"$PALVON_HOME/arguments\"\n"
                    "case \"$2\" in\n"
                    "  seat*) echo 'thin:7'; exit 0;;\n"
                    "  gone*) echo 'no such seat'; exit 3;;\n"
                    "  blank*) exit 0;;\n"
                    "esac\n"
                    "echo 'other:1'\n");
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    setenv("PALVON_HOME", dir.path().c_str(), 1);
    ASSERT_NE(getcwd(savedDirectory, sizeof savedDirectory), nullptr);
    // Any file that shell text inside a name could create lands here, where the last test checks
    // for it.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    if (savedHome.empty()) unsetenv("PALVON_HOME");
    else setenv("PALVON_HOME", savedHome.c_str(), 1);
    EXPECT_EQ(chdir(savedDirectory), 0);
  }
  // Holds the names the program was run with, or "" when it was not run.
  std::string arguments() { return test::readFile(dir.file("arguments")); }

  test::TempDir dir;
  std::string program;
  std::string savedHome;
  char savedDirectory[4096];
};

struct LookupRow {
  const char* name;
  const char* resolved;
  const char* error;
  // This tells whether the program must have been run for the name.
  bool runs;
};

// A name with a colon is returned unchanged without running the program. A successful answer
// replaces the name. On a failing exit the name is kept and the program's output becomes the
// error. An empty answer keeps the name.
const LookupRow kLookupRows[] = {
    {":4", ":4", nullptr, false},
    {"seat12", "thin:7", nullptr, true},
    {"gone", "gone", "no such seat", true},
    {"blank", "blank", nullptr, true},
};

class LookupRowTest : public LookupTest, public ::testing::WithParamInterface<LookupRow> {};

TEST_P(LookupRowTest, ReplacesANameWithoutColonByTheProgramsAnswer) {
  const LookupRow& row = GetParam();
  const char* resolved = nullptr;
  const char* error = lookupDisplayName(row.name, &resolved);
  if (row.error) {
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, row.error);
  } else {
    EXPECT_EQ(error, nullptr) << error;
  }
  ASSERT_NE(resolved, nullptr);
  EXPECT_STREQ(resolved, row.resolved);
  // A run must log exactly one line holding the whole name.
  EXPECT_EQ(arguments(), row.runs ? std::string(row.name) + "\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Names, LookupRowTest, ::testing::ValuesIn(kLookupRows));

TEST_F(LookupTest, AClientGivenNameIsOneArgumentNeverShellText) {
  // Passed through a shell, these quotes would close the argument and run "touch x".
  const char* name = "\";touch x;\"";
  const char* resolved = nullptr;
  EXPECT_EQ(lookupDisplayName(name, &resolved), nullptr);
  EXPECT_STREQ(resolved, "other:1");
  EXPECT_EQ(arguments(), std::string(name) + "\n");
  // The file x is absent, so the name reached the program as data and no command ran.
  EXPECT_NE(access(dir.file("x").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace palvon
