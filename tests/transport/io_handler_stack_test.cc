// Opening the TCP connection: host forms, refused, unresolvable and
// unanswered connects, binding.
#include "transport/io_handler_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/scripted_smtp_server.h"
#include "tests/support/raises.h"
#include "transport/socket_error.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;

// IsIP accepts exactly four decimal fields, each 0 to 255. Spaces before the text, around the dots
// and at the end are tolerated, and so are leading zeros. A fifth field, a trailing dot, an empty
// field, a sign or letters make it false.
TEST(IsIPTest, AcceptsFourDecimalFieldsUpTo255) {
  struct Row {
    const char* text;
    bool numeric;
  };
  const Row rows[] = {
      {"127.0.0.1", true},       {"192.168.001.010", true},
      {" 10.0.0.1", true},       {"10 . 0 . 0 . 1 ", true},
      {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.4.", false},       {"1..3.4", false},
      {"a.b.c.d", false},        {"1.2.3.-4", false},
      {"", false},               {"localhost", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsIP(row.text), row.numeric);
  }
}

// Neither localhost (in any case) nor numeric text reaches a resolver, and the result comes back
// normalised. IPv4 fields lose leading zeros and are read as decimal, so "001.010" gives "1.10".
// IPv6 is written in full eight-group lowercase form, so "fe80::0abc:1" becomes
// "fe80:0:0:0:0:0:abc:1". localhost maps to the loopback of the requested version.
TEST(ResolveHostTest, LocalhostAndNumericTextNeedNoLookUp) {
  struct Row {
    const char* host;
    TIdIPVersion version;
    const char* address;
  };
  const Row rows[] = {
      {"localhost", Id_IPv4, "127.0.0.1"},
      {"LocalHost", Id_IPv4, "127.0.0.1"},
      {"LOCALHOST", Id_IPv4, "127.0.0.1"},
      {"192.168.001.010", Id_IPv4, "192.168.1.10"},
      {" 10.0.0.1", Id_IPv4, "10.0.0.1"},
      {"localhost", Id_IPv6, "::1"},
      {"::1", Id_IPv6, "0:0:0:0:0:0:0:1"},
      {"fe80::0abc:1", Id_IPv6, "fe80:0:0:0:0:0:abc:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(ResolveHost(row.host, row.version), row.address);
  }
}

TEST(ResolveHostTest, UnknownNameRaisesHostNotFound) {
  // .invalid never resolves; a resolver without network may only say it
  // could not ask (11002), so both are accepted, each with its own text.
  for (const char* name : {"nonexistent.invalid", "b\u00fccher.invalid"}) {
    SCOPED_TRACE(name);
    try {
      ResolveHost(name, Id_IPv4);
      ADD_FAILURE() << "resolved";
    } catch (const EIdSocketError& e) {
      EXPECT_STREQ(e.ClassName(), "EIdSocketError");
      EXPECT_TRUE(e.LastError() == 11001 || e.LastError() == 11002) << e.LastError();
      // The message must be exactly the table text for whichever code came back, so the check
      // follows LastError rather than fixing one text.
      EXPECT_EQ(e.Message(), WSTranslateSocketErrorMsg(e.LastError()));
    }
  }
  // Pins the 11001 text on its own, since on a machine without network the loop may only ever see
  // 11002.
  EXPECT_EQ(WSTranslateSocketErrorMsg(11001),
            "Socket エラー # 11001\r\nホストが見つかりません。");
}

// A resolver that knows a few names, one family at a time, and records what
// it was asked.
std::vector<std::string> asked;
// "dual.test" fills in an address for either family and returns 0. "v6only.test" and
// "v6nodata.test" fail for IPv4 with two different codes and succeed for IPv6. "nowhere.test"
// fails both families with 11001, and "no-answer.test" fails both with 11002. Any other name
// returns 0 without touching the address.
int FakeResolve(std::string_view host, SocketFamily family, std::string* address) {
  const bool v4 = family == SocketFamily::kIPv4;
  asked.push_back(std::string(host) + (v4 ? "/4" : "/6"));
  if (host == "dual.test") *address = v4 ? "192.0.2.1" : "2001:db8:0:0:0:0:0:1";
  if (host == "v6only.test" || host == "v6nodata.test") {
    if (v4) return host == "v6only.test" ? 11001 : 11004;
    *address = "2001:db8:0:0:0:0:0:2";
  }
  if (host == "nowhere.test") return 11001;
  if (host == "no-answer.test") return 11002;
  return 0;
}

// The asked column shows the fallback order. A name with an IPv4 answer is asked once. Either IPv4
// failure code of the two v6 names leads to an IPv6 query. Numeric text of either family and
// localhost never call the resolver, even when "::1" is given with Id_IPv4.
TEST(ResolvePeerTest, IPv4FirstThenIPv6ForNamesWithoutAnIPv4Address) {
  struct Row {
    const char* host;
    SocketFamily family;
    const char* address;
    std::vector<std::string> asked;
  };
  const Row rows[] = {
      {"dual.test", SocketFamily::kIPv4, "192.0.2.1", {"dual.test/4"}},
      {"v6only.test", SocketFamily::kIPv6, "2001:db8:0:0:0:0:0:2",
       {"v6only.test/4", "v6only.test/6"}},
      {"v6nodata.test", SocketFamily::kIPv6, "2001:db8:0:0:0:0:0:2",
       {"v6nodata.test/4", "v6nodata.test/6"}},
      {"::1", SocketFamily::kIPv6, "0:0:0:0:0:0:0:1", {}},
      {"2001:DB8::0001", SocketFamily::kIPv6, "2001:db8:0:0:0:0:0:1", {}},
      {"127.000.0.1", SocketFamily::kIPv4, "127.0.0.1", {}},
      {"localhost", SocketFamily::kIPv4, "127.0.0.1", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // asked is global and filled by FakeResolve, so it is cleared for each row; otherwise earlier
    // rows' queries would be compared too.
    asked.clear();
    const TIdPeerAddress peer = ResolvePeer(row.host, Id_IPv4, FakeResolve);
    EXPECT_EQ(peer.family, row.family);
    EXPECT_EQ(peer.address, row.address);
    EXPECT_EQ(asked, row.asked);
  }
}

TEST(ResolvePeerTest, AFailedLookUpReportsTheIPv4Code) {
  // "nowhere.test" fails for both families, so both are asked and the IPv4 code is reported. After
  // 11002 on IPv4 no IPv6 query is made, so that code does not trigger the fallback.
  for (const auto& [host, code, asked_v6] :
       {std::tuple{"nowhere.test", 11001, true}, std::tuple{"no-answer.test", 11002, false}}) {
    SCOPED_TRACE(host);
    asked.clear();
    try {
      ResolvePeer(host, Id_IPv4, FakeResolve);
      ADD_FAILURE() << "resolved";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), code);
    }
    EXPECT_EQ(asked.size(), asked_v6 ? 2u : 1u);
  }
}

// Opens a transport to `host` and a scripted server that greets; returns the
// line read.
std::string GreetingThrough(const std::string& host, int connect_timeout,
                            bool ipv6 = false) {
  ScriptedSmtpServer server(ipv6);
  // The pause keeps the server's side open after the greeting, so ReadLn gets the line rather than
  // a close.
  server.Send("220 ready\r\n").Pause(200);
  server.Start();
  TIdIOHandlerStack handler;
  handler.SetHost(host);
  handler.SetPort(server.Port());
  handler.SetConnectTimeout(connect_timeout);
  handler.SetReadTimeout(2000);
  // Server and handler switch to IPv6 together; "localhost" then resolves to "::1", as in the
  // ResolveHost table.
  if (ipv6) handler.MutableSocketSettings().ip_version = Id_IPv6;
  handler.Open();
  EXPECT_TRUE(handler.Opened());
  return handler.ReadLn();
}

// Connect timeouts of zero, negative and positive values must all reach the server. The host may
// be a name in any case, or numeric text with leading zeros or a leading space.
TEST(OpenTest, ConnectsByNameOrNumberWithEveryKindOfTimeLimit) {
  struct Row {
    const char* host;
    int connect_timeout;
  };
  const Row rows[] = {
      {"localhost", 0},        {"LocalHost", -1},
      {"LOCALHOST", 1000},     {"127.0.0.1", -2},
      {"127.000.000.001", 0},  {" 127.0.0.1", 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " / " + std::to_string(row.connect_timeout));
    EXPECT_EQ(GreetingThrough(row.host, row.connect_timeout), "220 ready");
  }
}

TEST(OpenTest, ConnectsOverIPv6) {
  // A probe server is built only to learn whether an IPv6 loopback listener can be opened. If its
  // constructor throws, the test is skipped rather than failed.
  try {
    ScriptedSmtpServer probe(true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  EXPECT_EQ(GreetingThrough("::1", 1000, true), "220 ready");
  EXPECT_EQ(GreetingThrough("localhost", 0, true), "220 ready");
}

TEST(OpenTest, RefusedConnectRaisesSocketError10061) {
  // Nothing listens on this loopback port, so the connect is refused. The same class, text and
  // code 10061 are expected for each connect timeout.
  const uint16_t port = UnusedLoopbackPort();
  for (int connect_timeout : {0, -1, 1000}) {
    SCOPED_TRACE(connect_timeout);
    TIdIOHandlerStack handler;
    handler.SetHost("127.0.0.1");
    handler.SetPort(port);
    handler.SetConnectTimeout(connect_timeout);
    std::optional<EIdSocketError> error;
    EXPECT_TRUE(Raises<EIdSocketError>([&] { handler.Open(); }, "EIdSocketError",
                                       "Socket エラー # 10061\r\n接続が拒否されました。",
                                       &error));
    // Raises stores the caught exception in error, so its code can be checked after the lambda has
    // run.
    EXPECT_EQ(error->LastError(), 10061);
  }
}

TEST(OpenTest, UnansweredConnectTimesOutWithTheSocketClosed) {
  UnresponsiveListener listener;
  TIdIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(listener.Port());
  handler.SetConnectTimeout(200);
  const auto start = Clock::now();
  EXPECT_TRUE(Raises<EIdConnectTimeout>([&] { handler.Open(); }, "EIdConnectTimeout",
                                        "接続がタイムアウトしました。"));
  const auto waited = Clock::now() - start;
  // The 190 ms lower bound leaves room for timer granularity against the 200 ms limit. The upper
  // bound shows the connect is not left to run long past that limit.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  // A timed-out connect leaves no socket behind and the handler not opened.
  EXPECT_EQ(handler.SocketHandle(), kInvalidSocket);
  EXPECT_FALSE(handler.Opened());
}

// With a port but no host, Open succeeds and Opened is true, yet no socket exists, so Connected
// stays false.
TEST(OpenTest, NoHostOrNoPortOpensWithoutASocket) {
  TIdIOHandlerStack handler;
  handler.SetPort(25);
  handler.Open();
  EXPECT_TRUE(handler.Opened());
  EXPECT_EQ(handler.SocketHandle(), kInvalidSocket);
  EXPECT_FALSE(handler.Connected());
}

TEST(OpenTest, BindsToTheRequestedLocalAddressAndPortRange) {
  ScriptedSmtpServer server;
  server.Send("220 ready\r\n").Pause(200);
  server.Start();
  const uint16_t local = UnusedLoopbackPort();
  TIdIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(server.Port());
  handler.MutableSocketSettings().bound_ip = "127.0.0.1";
  // Min and max are the same free port, a range of one, so the bind either takes that port or
  // fails.
  handler.MutableSocketSettings().bound_port_min = local;
  handler.MutableSocketSettings().bound_port_max = local;
  handler.Open();
  EXPECT_EQ(handler.ReadLn(), "220 ready");
}

TEST(OpenTest, BindFailuresRaiseTheirOwnClasses) {
  ScriptedSmtpServer busy;  // its listening port cannot be bound again
  TIdIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(busy.Port());
  handler.MutableSocketSettings().bound_ip = "127.0.0.1";
  // A single bound port equal to a port already listening makes the bind fail with
  // EIdCouldNotBindSocket.
  handler.MutableSocketSettings().bound_port = busy.Port();
  EXPECT_TRUE(Raises<EIdCouldNotBindSocket>(
      [&] { handler.Open(); }, "EIdCouldNotBindSocket",
      "ソケットをバインドできませんでした。アドレスとポートは既に使われています。"));

  // bound_port is set back to zero before the range is tried. That range holds only the busy port,
  // so no port in it binds, and the message quotes the range as "min - max".
  handler.MutableSocketSettings().bound_port = 0;
  handler.MutableSocketSettings().bound_port_min = busy.Port();
  handler.MutableSocketSettings().bound_port_max = busy.Port();
  const std::string range =
      std::to_string(busy.Port()) + " - " + std::to_string(busy.Port());
  EXPECT_TRUE(Raises<EIdCanNotBindPortInRange>(
      [&] { handler.Open(); }, "EIdCanNotBindPortInRange",
      "ポート範囲 (" + range + ") にバインドできません"));

  // A min above the max is rejected as invalid, and the message quotes the two values in the order
  // given.
  handler.MutableSocketSettings().bound_port_min = 2000;
  handler.MutableSocketSettings().bound_port_max = 1000;
  EXPECT_TRUE(Raises<EIdInvalidPortRange>([&] { handler.Open(); },
                                          "EIdInvalidPortRange",
                                          "ポート範囲 (2000 - 1000) が無効です"));
}

TEST(OpenTest, ReopeningStartsFromAFreshState) {
  ScriptedSmtpServer server;
  // The first connection gets a greeting plus a line that is never read. AcceptNext makes the
  // server take a second connection, which gets its own greeting.
  server.Send("220 one\r\n250 unread\r\n").AcceptNext().Send("220 two\r\n").Pause(200);
  server.Start();
  TIdIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(server.Port());
  handler.SetReadTimeout(2000);
  handler.Open();
  EXPECT_EQ(handler.ReadLn(), "220 one");
  handler.Close();
  // A second Close must not raise.
  handler.Close();
  EXPECT_FALSE(handler.Opened());
  handler.Open();
  // Reading "220 two" rather than the leftover "250 unread" shows that Close drops buffered input
  // and that reopening starts on a new connection.
  EXPECT_EQ(handler.ReadLn(), "220 two");
}

}  // namespace
}  // namespace brindleport
