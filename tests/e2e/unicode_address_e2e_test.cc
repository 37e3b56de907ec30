// The executable given an envelope as a Japanese shop writes it: the domains
// reach the server as A-labels, the mailbox in UTF-8 with SMTPUTF8, the DSN
// options as parameters, the message data byte for byte. On Windows the
// program reads the message in the ANSI code page; under Wine that follows
// the Unix locale, so CTest also runs this test with a Japanese one (code
// page 932, tests/e2e/CMakeLists.txt), and the runs under a code page without
// Japanese skip it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <string>

#include "tests/support/program_runner.h"
#include "tests/support/scripted_smtp_server.h"

namespace brindleport {
namespace {

TEST(UnicodeAddressE2eTest, AJapaneseEnvelopeReachesTheServerAsALabels) {
#ifdef _WIN32
  // Set where the test is meant to run under that code page: a locale that
  // could not be had fails it instead of skipping it.
  if (const char* expected = std::getenv("BRINDLEPORT_EXPECT_ACP")) {
    ASSERT_EQ(std::to_string(GetACP()), expected);
  }
  if (GetACP() != 932 && GetACP() != CP_UTF8) {
    GTEST_SKIP() << "the ANSI code page " << GetACP() << " holds no Japanese";
  }
#endif
  // ユーザー@例え.jp, 山田 <user@日本語.jp>
  const std::string message =
      Ansi("From: \xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC@\xE4\xBE\x8B\xE3\x81\x88.jp\r\n"
           "To: \xE5\xB1\xB1\xE7\x94\xB0 <user@\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp>\r\n"
           "Subject: \xE7\x99\xBA\xE9\x80\x81\r\n\r\n\xE6\x9C\xAC\xE6\x96\x87\r\n");
  ScriptedSmtpServer server;
  server.Send("220 mx\r\n").Expect("EHLO SmtpClient")
      .Send("250-mx\r\n250-DSN\r\n250 SMTPUTF8\r\n")
      .Expect("MAIL FROM: <\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC@xn--r8jz45g.jp> "
              "SMTPUTF8 ENVID=order+2B1")
      .Send("250 ok\r\n")
      .Expect("RCPT TO: <user@xn--wgv71a119e.jp> NOTIFY=SUCCESS,FAILURE").Send("250 ok\r\n")
      .Expect("DATA").Send("354 go\r\n")
      .ReadUntil("\r\n.\r\n").Send("250 queued\r\n")
      .Expect("RSET").Send("250 ok\r\n")
      .Expect("QUIT").Send("221 bye\r\n").Close();
  server.Start();
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                       std::to_string(server.Port()) + "\n");
  ProgramRunOptions options;
  options.stdin_bytes = message;
  options.arguments = {"-N", "success,failure", "-V", "order+1"};
  const ProgramResult result = runner.Run(options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(server.Finish()) << server.Failure();
  // The data in the code page it was written in, header fields unchanged.
  EXPECT_NE(server.Received().find("DATA\r\n" + message + "\r\n.\r\nRSET\r\n"), std::string::npos)
      << server.Received();
}

}  // namespace
}  // namespace brindleport
