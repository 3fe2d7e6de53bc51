// The XDMCP client against a test display manager on the loopback
// interface, with the event loop on a stepped clock: the packets of a whole
// session, retransmissions and keep-alives by the clock, the session's end,
// the exits, XDM-AUTHENTICATION-1, and datagrams that must change nothing.
#include <gtest/gtest.h>

// The define has to come before the Xdmcp.h include, because the header only declares the
// XdmcpWrap, XdmcpUnwrap and key functions that the authentication test calls when HASXDMAUTH is
// already set.
#define HASXDMAUTH 1  // the wrap functions; libXdmcp is built with them
#include <X11/Xdmcp.h>
#include <arpa/inet.h>
#include <poll.h>

#include <string>
#include <utility>
#include <vector>

#include "Proxy/clients/auth.h"
#include "Proxy/clients/client.h"
#include "Proxy/clients/xdmcp.h"
#include "base/orders.h"
#include "support/checks/logcapture.h"
#include "support/peers/testdm.h"

namespace palvon {
namespace {

using test::DmPacket;
using test::TestDisplayManager;

// This is the stepped clock that the orders loop reads through fakeClock. SetUp puts it back to
// 5000000 before each test, and after that only fakePoll moves it.
u64 gFakeMs;
u64 fakeClock() { return gFakeMs; }
// How far into its wait the next ready packet came (0: at once).
u64 gArrivesAfterMs;
// Never sleeps: a wait that finds nothing lets the stepped clock run on.
int fakePoll(pollfd* table, nfds_t count, int timeoutMs) {
  // A zero timeout makes the real poll report only descriptors that are already readable, so the
  // test never blocks on a socket.
  int ready = ::poll(table, count, 0);
  // When nothing is ready, the whole requested wait counts as passed. A wait of 2000 ms at 5000000
  // leaves the clock at 5002000, which fires the timer due then. Otherwise the clock moves by
  // gArrivesAfterMs, and std::exchange sets it back to 0 so that only one arrival is delayed.
  if (ready == 0) gFakeMs += u64(timeoutMs);
  else gFakeMs += std::exchange(gArrivesAfterMs, 0);
  return ready;
}

// Each life hook set in SetUp appends its reason here. Tests compare whole vectors, so a missing,
// extra or repeated call makes them fail.
std::vector<std::string> gResets, gExits, gFails;

// This number goes to the client through proxyDisplayNumber and is expected back in the Request,
// Manage and KeepAlive packets.
constexpr u32 kDisplay = 42;
// Given with -cookie in the authentication test. With it the Query offers XDM-AUTHENTICATION-1;
// without it the Query offers nothing.
const std::string kCookie = "0x0123456789abcdef";

class Xdmcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is global, so without this reset the time from the previous test would carry over.
    gFakeMs = 5000000;
    gArrivesAfterMs = 0;
    gResets.clear(), gExits.clear(), gFails.clear();
    // The loop's clock and poll are swapped for the stepped versions. TearDown puts nullptr back
    // in both.
    ordersSetClock(fakeClock);
    ordersSetPoll(fakePoll);
    ordersInit();
    // The hooks only record their reasons, so tests can check resets, exits and failures without
    // anything else happening.
    xdmcpLifeHooks.requestReset = [](const char* reason) { gResets.push_back(reason); };
    xdmcpLifeHooks.requestExit = [](const char* reason) { gExits.push_back(reason); };
    xdmcpLifeHooks.fail = [](const char* reason) { gFails.push_back(reason); };
    // The client puts this number into its Request, Manage and KeepAlive packets.
    proxyDisplayNumber = kDisplay;
    // An ASSERT in SetUp stops the test body when the manager's socket is not usable.
    ASSERT_TRUE(dm.ok());
  }
  void TearDown() override {
    // Undoes everything that SetUp and start installed: the client, the loop's orders, the clock
    // and poll hooks, the life hooks, and any authorization protocols an Accept registered.
    xdmcpShutdown();
    ordersFreeAll();
    ordersSetClock(nullptr);
    ordersSetPoll(nullptr);
    xdmcpLifeHooks = XdmcpLifeHooks{};
    resetAuthorizationProtocols();
  }

  void start(std::vector<std::string> words) {
    words.insert(words.begin(), {"-port", std::to_string(dm.port()), "-query", "127.0.0.1"});
    std::vector<char*> argv;
    // The pointers stay valid because words lives until the end of start and is not resized after
    // this point.
    for (std::string& w : words) argv.push_back(w.data());
    // Each xdmcpParseOption call returns the index after the words it consumed; "-port N" at index
    // 0 gives 2. A word it does not take comes back unchanged, and ASSERT_GT then stops with that
    // word named instead of looping forever.
    for (int i = 0; i < int(argv.size());) {
      int next = xdmcpParseOption(int(argv.size()), argv.data(), i);
      ASSERT_GT(next, i) << words[size_t(i)];
      i = next;
    }
    // Runs only after every option has been parsed. The first Query it sends is what the tests'
    // first expect(QUERY) picks up.
    xdmcpInit();
  }
  // Steps the loop (each quiet wait runs the clock to the next timer) until
  // the manager has a packet; opcode 0 when none came.
  DmPacket next(int steps = 4) {
    // Each step first polls the manager without waiting and then runs the loop with the longest
    // wait. Under fakePoll that wait advances the clock straight to the next timer, for example
    // the next resend.
    for (int i = 0; i < steps; i++) {
      DmPacket packet = dm.receive(0);
      if (packet.opcode) return packet;
      ordersRun(kOrdersMaxWait);
    }
    // A last look catches a packet sent during the final step. Opcode 0 here means the client
    // stayed silent for all the steps.
    return dm.receive(0);
  }
  // Lets the client read what the manager sent.
  void deliver() { ordersRun(0); }
  // An empty error means the manager parsed the packet without complaint. EXPECT rather than
  // ASSERT lets a test go on and report later mismatches.
  DmPacket expect(int opcode) {
    DmPacket packet = next();
    EXPECT_EQ(packet.opcode, opcode);
    EXPECT_EQ(packet.error, "");
    return packet;
  }
  // Query, Willing, Request, Accept, Manage: the client awaits its first
  // client connection.
  void runUpToManage(u32 session = 77) {
    // Each deliver lets the client read the manager's answer before the next packet is awaited.
    // Without it, next would only see resends.
    expect(QUERY);
    dm.willing("");
    deliver();
    expect(REQUEST);
    dm.accept(session, "", "", "", "");
    deliver();
    expect(MANAGE);
    // This ASSERT only returns from the helper; the calling test keeps running.
    ASSERT_EQ(xdmcpState(), kXdmcpAwaitManageResponse);
  }

  // The manager is a fixture member, so it exists before SetUp checks it and before start reads
  // its port.
  TestDisplayManager dm;
};

// Turns raw key bytes into a std::string that wrap can take.
std::string bytes(const u8* data, size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

TEST_F(Xdmcp, AWholeSessionRegistersIsManagedAndEndsWithItsConnection) {
  // The -class value comes back as Manage's displayClass and -displayID as Request's
  // manufacturerDisplayId.
  start({"-class", "test-class", "-displayID", "display-7"});
  DmPacket query = expect(QUERY);
  // Without -cookie the Query offers no authentication names.
  EXPECT_TRUE(query.authenticationNames.empty());
  dm.willing("");
  deliver();
  DmPacket request = expect(REQUEST);
  EXPECT_EQ(request.displayNumber, kDisplay);
  EXPECT_EQ(request.authenticationName, "");
  EXPECT_EQ(request.authenticationData, "");
  EXPECT_EQ(request.authorizationNames,
            (std::vector<std::string>{"MIT-MAGIC-COOKIE-1", "XDM-AUTHORIZATION-1", "SUN-DES-1"}));
  EXPECT_EQ(request.manufacturerDisplayId, "display-7");
  // Each connection address is paired with one connection type.
  EXPECT_EQ(request.connectionTypes.size(), request.connectionAddresses.size());

  std::string cookie = "0123456789abcdef";
  // The Accept carries a MIT-MAGIC-COOKIE-1 authorization. checkAuthorization below shows the
  // client registered it.
  dm.accept(0x01020304, "", "", "MIT-MAGIC-COOKIE-1", cookie);
  deliver();
  DmPacket manage = expect(MANAGE);
  EXPECT_EQ(manage.sessionId, 0x01020304u);
  EXPECT_EQ(manage.displayNumber, kDisplay);
  EXPECT_EQ(manage.displayClass, "test-class");
  // The manager's cookie now admits clients.
  const char* reason = nullptr;
  AccessClient client{};
  client.descriptor = -1;
  // 18 and 16 are the lengths of the protocol name and of the cookie. A result of at least 0 means
  // the client was admitted. A descriptor of -1 is a client with no socket.
  EXPECT_GE(checkAuthorization(18, "MIT-MAGIC-COOKIE-1", 16, reinterpret_cast<const u8*>(cookie.data()), &client,
                               &reason),
            0);

  // Connection 9 becomes the session's connection; only closing that one ends the session, as the
  // close of 10 shows.
  xdmcpSessionStarted(9);
  EXPECT_EQ(xdmcpState(), kXdmcpRunSession);
  xdmcpCloseDisplay(10);  // another client's connection
  EXPECT_TRUE(gResets.empty());
  xdmcpCloseDisplay(9);
  // Without -once, the end of the session asks for a reset and not an exit.
  EXPECT_EQ(gResets, (std::vector<std::string>{"XDMCP close display"}));
  EXPECT_TRUE(gExits.empty());
  // After the reset the machine starts over with a fresh Query.
  xdmcpReset();
  expect(QUERY);
}

TEST_F(Xdmcp, InOnceModeTheEndOfTheSessionEndsTheProxy) {
  // With -once the same close of the session connection calls the exit hook instead of the reset
  // hook.
  start({"-once"});
  runUpToManage();
  xdmcpSessionStarted(4);
  xdmcpCloseDisplay(4);
  EXPECT_EQ(gExits, (std::vector<std::string>{"XDMCP close display"}));
  EXPECT_TRUE(gResets.empty());
}

TEST_F(Xdmcp, SilenceGivesResendsThatDoubleUpTo32SecondsThenItGivesUp) {
  test::LogCapture log({&logChWarning});
  start({});
  std::vector<u64> gaps;
  // last is read before the first Query, which goes out without the clock moving. The gaps
  // therefore run 2000, 4000, 8000, 16000 and then stay at the 32000 cap for the last two of the
  // six resends.
  u64 last = ordersClock();
  ASSERT_EQ(next().opcode, QUERY);
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(next().opcode, QUERY) << i;
    gaps.push_back(ordersClock() - last);
    last = ordersClock();
  }
  EXPECT_EQ(gaps, (std::vector<u64>{2000, 4000, 8000, 16000, 32000, 32000}));
  EXPECT_FALSE(log.contains("warning: XDMCP: too many retransmissions"));
  // The seventh resend never comes. Within three steps the client logs the warning and falls back
  // to awaiting user input.
  EXPECT_EQ(next(3).opcode, 0);
  EXPECT_TRUE(log.contains("warning: XDMCP: too many retransmissions")) << testing::PrintToString(log.lines());
  EXPECT_EQ(xdmcpState(), kXdmcpAwaitUserInput);
  // A manager that speaks up later starts the machine again.
  dm.willing("");
  // Even in kXdmcpAwaitUserInput, a Willing makes the client query again; it does not request.
  deliver();
  EXPECT_EQ(next().opcode, QUERY);
}

// A Willing that comes late in the loop's wait: the Request's resend is due
// its whole time after the Request went out, not after the wait began (a
// manager answering on a busy machine saw two Requests for one Willing).
TEST_F(Xdmcp, AResendIsTimedFromItsPacketNotFromTheWaitBeforeIt) {
  start({});
  expect(QUERY);
  dm.willing("");
  // The poll that finds the Willing reports it 1500 ms into its wait, so the Request goes out 1500
  // ms later than the wait's start.
  gArrivesAfterMs = 1500;
  deliver();
  expect(REQUEST);
  // sent is read after the 1500 ms have been counted. The resend 2000 ms later would be only 500
  // ms after sent if it were timed from the wait.
  u64 sent = ordersClock();
  expect(REQUEST);
  EXPECT_EQ(ordersClock() - sent, 2000u);
}

TEST_F(Xdmcp, KeepAlivesFollowTheDormancyAndAnAliveOfTheSessionKeepsItRunning) {
  start({});
  runUpToManage(5);
  xdmcpSessionStarted(3);
  u64 started = ordersClock();
  DmPacket keepAlive = expect(KEEPALIVE);
  // The first KeepAlive comes 180000 ms after xdmcpSessionStarted.
  EXPECT_EQ(ordersClock() - started, 180000u);
  EXPECT_EQ(keepAlive.sessionId, 5u);
  EXPECT_EQ(keepAlive.displayNumber, kDisplay);
  // Only the session id, which matches, decides. The session keeps running, and the next KeepAlive
  // is timed 180000 ms from this answer.
  dm.alive(false, 5);  // the running byte is not consulted
  deliver();
  EXPECT_EQ(xdmcpState(), kXdmcpRunSession);
  u64 answered = ordersClock();
  expect(KEEPALIVE);
  EXPECT_EQ(ordersClock() - answered, 180000u);
  EXPECT_TRUE(gResets.empty());
}

TEST_F(Xdmcp, AnAliveOfAnotherSessionResetsTheProxy) {
  test::LogCapture log({&logChWarning});
  start({});
  runUpToManage(5);
  xdmcpSessionStarted(3);
  expect(KEEPALIVE);
  // An Alive naming session 6 while session 5 runs declares the session dead. The reset hook is
  // called once, and the client starts over with a Query.
  dm.alive(true, 6);
  deliver();
  EXPECT_EQ(gResets, (std::vector<std::string>{"XDMCP session dead"}));
  EXPECT_TRUE(log.contains("warning: XDMCP: Alive response indicates session dead, declaring session dead"));
  expect(QUERY);
}

TEST_F(Xdmcp, FourLostKeepAlivesResetTheProxy) {
  test::LogCapture log({&logChWarning});
  start({});
  runUpToManage(5);
  xdmcpSessionStarted(3);
  // None of the four KeepAlives is answered. Each is a retransmission to the manager, and up to
  // the fourth the session still counts as alive.
  for (int i = 0; i < 4; i++) expect(KEEPALIVE);
  EXPECT_TRUE(gResets.empty());
  // The step after the fourth unanswered KeepAlive declares the session dead, resets, and sends a
  // new Query.
  expect(QUERY);
  EXPECT_EQ(gResets, (std::vector<std::string>{"XDMCP session dead"}));
  EXPECT_TRUE(log.contains("warning: XDMCP: too many keepalive retransmissions, declaring session dead"));
}

TEST_F(Xdmcp, ARefusalOfThisSessionRequestsAgainAndOneOfAnotherIsIgnored) {
  start({});
  runUpToManage(8);
  // A Refuse for session 9 while session 8 awaits Manage's answer leaves the state as it is.
  dm.refuse(9);
  deliver();
  EXPECT_EQ(xdmcpState(), kXdmcpAwaitManageResponse);
  // A Refuse for the client's own session sends a Request again and returns to awaiting its
  // answer.
  dm.refuse(8);
  deliver();
  expect(REQUEST);
  EXPECT_EQ(xdmcpState(), kXdmcpAwaitRequestResponse);
}

// How the manager ends the proxy, and in which state.
struct ExitCase {
  // Used as the instantiated test's name.
  const char* name;
  XdmcpState at;  // reached first: collecting, awaiting the request's answer, awaiting Manage's
  // What the manager sends once the state in at has been reached.
  void (*send)(TestDisplayManager& dm);
  // The exact reason the fail hook must receive, once.
  const char* text;
};

class ManagerEndsTheProxy : public Xdmcp, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ManagerEndsTheProxy, WithTheTextsOfTheProtocol) {
  const ExitCase& c = GetParam();
  start({});
  expect(QUERY);
  // Reaches c.at through the same packets as runUpToManage, stopping after Query, after Request or
  // after Manage.
  if (c.at != kXdmcpCollectQuery) {
    dm.willing("");
    deliver();
    expect(REQUEST);
  }
  if (c.at == kXdmcpAwaitManageResponse) {
    dm.accept(31, "", "", "", "");
    deliver();
    expect(MANAGE);
  }
  ASSERT_EQ(xdmcpState(), c.at);
  c.send(dm);
  deliver();
  // The whole vector is compared, so a second call to the fail hook also fails the test.
  EXPECT_EQ(gFails, (std::vector<std::string>{c.text}));
}

// Each case adds its name to the test name; its exit comes in a different state of the machine.
INSTANTIATE_TEST_SUITE_P(
    Packets, ManagerEndsTheProxy,
    ::testing::Values(
        ExitCase{"Unwilling", kXdmcpCollectQuery, [](TestDisplayManager& dm) { dm.unwilling("dm", "busy"); },
                 "XDMCP: Manager unwilling Host unwilling"},
        ExitCase{"Decline", kXdmcpAwaitRequestResponse,
                 [](TestDisplayManager& dm) { dm.decline("no room", "", ""); }, "XDMCP: Session declined no room"},
        ExitCase{"Failed", kXdmcpAwaitManageResponse, [](TestDisplayManager& dm) { dm.failed(31, "no display"); },
                 "XDMCP: Session failed no display"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wrapped value of XDM-AUTHENTICATION-1 as the manager computes it.
std::string wrap(const std::string& plain, const u8* key) {
  // The output has the input's length: 8 bytes for the challenge, 16 for the authorization.
  // XdmcpWrap takes non-const pointers, hence the casts.
  std::string out(plain.size(), '\0');
  XdmcpWrap(reinterpret_cast<unsigned char*>(const_cast<char*>(plain.data())), const_cast<u8*>(key),
            reinterpret_cast<unsigned char*>(out.data()), int(plain.size()));
  return out;
}
std::string unwrap(const std::string& wrapped, const u8* key) {
  // This is the inverse of wrap with the same key; the test uses it to read the challenge the
  // client sent.
  std::string out(wrapped.size(), '\0');
  XdmcpUnwrap(reinterpret_cast<unsigned char*>(const_cast<char*>(wrapped.data())), const_cast<u8*>(key),
              reinterpret_cast<unsigned char*>(out.data()), int(wrapped.size()));
  return out;
}

class XdmAuthentication : public Xdmcp, public ::testing::WithParamInterface<bool> {};

TEST_P(XdmAuthentication, TheManagerMustProveItKnowsTheCookie) {
  bool honest = GetParam();
  const u8 key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  start({"-cookie", kCookie});
  DmPacket query = expect(QUERY);
  // With a cookie the Query offers XDM-AUTHENTICATION-1 and nothing else.
  EXPECT_EQ(query.authenticationNames, (std::vector<std::string>{"XDM-AUTHENTICATION-1"}));
  dm.willing("XDM-AUTHENTICATION-1");
  deliver();
  DmPacket request = expect(REQUEST);
  EXPECT_EQ(request.authenticationName, "XDM-AUTHENTICATION-1");
  // The challenge is exactly 8 bytes; the memcpy below and the key increment rely on that.
  ASSERT_EQ(request.authenticationData.size(), 8u);
  // The manager answers rho + 1, wrapped; a dishonest one answers rho.
  std::string rho = unwrap(request.authenticationData, key);
  XdmAuthKeyRec next;
  memcpy(next.data, rho.data(), 8);
  // XdmcpIncrementKey adds one to the 8-byte value. The honest manager returns rho plus one,
  // wrapped with the key; the dishonest one returns rho unchanged.
  if (honest) XdmcpIncrementKey(&next);
  // A 16-character cookie wrapped with the same key serves as the XDM-AUTHORIZATION-1 data of the
  // Accept.
  std::string authorization = wrap(std::string("0123456789abcdef"), key);
  dm.accept(12, "XDM-AUTHENTICATION-1", wrap(bytes(next.data, 8), key), "XDM-AUTHORIZATION-1", authorization);
  deliver();
  if (honest) {
    expect(MANAGE);
    EXPECT_TRUE(gFails.empty());
  } else {
    // The dishonest answer fails the session with an authentication failure before any Manage is
    // sent.
    EXPECT_EQ(gFails, (std::vector<std::string>{"XDMCP: Authentication Failure XDM-AUTHENTICATION-1"}));
  }
}

// ::testing::Bool() runs the test once with an honest manager and once with a dishonest one.
INSTANTIATE_TEST_SUITE_P(Managers, XdmAuthentication, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Honest" : "Dishonest"; });

// Datagrams sent while the client awaits the answer to its Request, after
// one retransmission: none may change the state, the retransmission count
// or the time of the next resend.
struct Noise {
  const char* name;
  // When true, the datagram comes from a second manager socket to the client's address instead of
  // from dm's own port.
  bool otherPort;
  std::vector<u8> (*bytes)();
};

// The body of an Accept: the session id as a CARD32, then four empty ARRAY8s for authentication
// name and data and authorization name and data. This matches dm.accept(session, "", "", "", "").
std::vector<u8> acceptBody(u32 session) {
  std::vector<u8> body;
  TestDisplayManager::card32(&body, session);
  for (int i = 0; i < 4; i++) TestDisplayManager::array8(&body, "");
  return body;
}

class NoiseChangesNothing : public Xdmcp, public ::testing::WithParamInterface<Noise> {};

TEST_P(NoiseChangesNothing, WhileARequestIsOutstanding) {
  start({});
  expect(QUERY);
  dm.willing("");
  deliver();
  expect(REQUEST);
  expect(REQUEST);  // one resend: the count is 1
  ASSERT_EQ(xdmcpRetransmissions(), 1u);
  // The client's address as the manager saw it, needed by the second socket to reach the client.
  sockaddr_in client = dm.peer();
  // before is taken right after the first resend, which went out 2000 ms after the Request.
  u64 before = ordersClock();
  // Built for every case but only sends when otherPort is set.
  TestDisplayManager other;
  std::vector<u8> datagram = GetParam().bytes();
  if (GetParam().otherPort) other.sendRawTo(datagram, client);
  else dm.sendRaw(datagram);
  deliver();
  EXPECT_EQ(xdmcpState(), kXdmcpAwaitRequestResponse);
  EXPECT_EQ(xdmcpRetransmissions(), 1u);
  EXPECT_TRUE(gFails.empty());
  // The manager received nothing in reply to the noise.
  EXPECT_TRUE(dm.drain().empty());
  // The next resend keeps its time: 4 s after the last one.
  expect(REQUEST);
  // 4000 ms is the doubled interval after the first 2000 ms gap. Any reset of the resend timer by
  // the noise would change it.
  EXPECT_EQ(ordersClock() - before, 4000u);
}

// Version 2, opcode 99 and the empty datagram each break the frame itself. The other cases are
// well formed but come from the wrong port, in the wrong state, or with wrong lengths.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, NoiseChangesNothing,
    ::testing::Values(
        Noise{"AcceptFromAnotherPort", true, [] { return TestDisplayManager::frame(1, ACCEPT, acceptBody(3)); }},
        Noise{"DeclineFromAnotherPort", true,
              [] {
                // Three ARRAY8s of "x" form a well-formed Decline body; only the sending port
                // makes it noise.
                std::vector<u8> body;
                for (int i = 0; i < 3; i++) TestDisplayManager::array8(&body, "x");
                return TestDisplayManager::frame(1, DECLINE, body);
              }},
        Noise{"UnwillingOutOfState", false,
              [] {
                // A valid Unwilling, but it arrives while the client awaits a Request's answer,
                // not while it collects Query answers.
                std::vector<u8> body;
                TestDisplayManager::array8(&body, "dm"), TestDisplayManager::array8(&body, "busy");
                return TestDisplayManager::frame(1, UNWILLING, body);
              }},
        Noise{"AliveOutOfState", false,
              [] {
                // The running byte 1, then session id 3 as a big-endian CARD32. A valid Alive that
                // is out of state here.
                std::vector<u8> body{1, 0, 0, 0, 3};
                return TestDisplayManager::frame(1, ALIVE, body);
              }},
        Noise{"ShortArray", false,
              [] {
                std::vector<u8> body;
                // The session id is followed by an ARRAY8 whose length promises more bytes than
                // the datagram holds.
                TestDisplayManager::card32(&body, 3);
                TestDisplayManager::card16(&body, 40);  // 40 bytes promised, 3 given
                body.insert(body.end(), {'a', 'b', 'c'});
                return TestDisplayManager::frame(1, ACCEPT, body);
              }},
        Noise{"LengthFieldTooLong", false,
              [] {
                std::vector<u8> bytes = TestDisplayManager::frame(1, ACCEPT, acceptBody(3));
                // The XDMCP header is version, opcode and length as 16-bit big-endian fields, so
                // byte 5 is the length's low byte. The 12-byte Accept body then claims 13 bytes.
                bytes[5]++;
                return bytes;
              }},
        Noise{"BytesAfterTheFields", false,
              [] {
                // The header length counts the extra zero, so every field parses and one byte is
                // left over.
                std::vector<u8> body = acceptBody(3);
                body.push_back(0);
                return TestDisplayManager::frame(1, ACCEPT, body);
              }},
        Noise{"Version2", false, [] { return TestDisplayManager::frame(2, ACCEPT, acceptBody(3)); }},
        Noise{"UnknownOpcode", false, [] { return TestDisplayManager::frame(1, 99, acceptBody(3)); }},
        Noise{"Empty", false, [] { return std::vector<u8>{}; }},
        Noise{"NineThousandBytes", false,
              [] {
                // 8994 body bytes plus the 6-byte header make a 9000-byte datagram.
                std::vector<u8> body = acceptBody(3);
                body.resize(8994, 0);
                return TestDisplayManager::frame(1, ACCEPT, body);
              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XdmcpOptions, OnlyItsOwnWordsAreTaken) {
  std::string words[] = {"-nolisten", "-port", "1177", "-once"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
  // -nolisten is not an XDMCP option, so the index comes back unchanged.
  EXPECT_EQ(xdmcpParseOption(4, argv, 0), 0);
  // -port takes its value word too, so the parse moves from 1 to 3.
  EXPECT_EQ(xdmcpParseOption(4, argv, 1), 3);
  EXPECT_EQ(xdmcpParseOption(4, argv, 3), 4);
  // An index at the end of argv is returned as it is.
  EXPECT_EQ(xdmcpParseOption(4, argv, 4), 4);
  // The hook is a captureless lambda and cannot capture a local variable, hence the static vector.
  static std::vector<std::string> fails;
  xdmcpLifeHooks.fail = [](const char* reason) { fails.push_back(reason); };
  std::string query = "-query";
  char* missing[] = {query.data()};
  // -query with no host name reports through the fail hook.
  xdmcpParseOption(1, missing, 0);
  EXPECT_EQ(fails, (std::vector<std::string>{"Xserver: missing host name in command line"}));
  // This test has no fixture, so it undoes the client's state and the hooks itself.
  xdmcpShutdown();
  xdmcpLifeHooks = XdmcpLifeHooks{};
}

}  // namespace
}  // namespace palvon
