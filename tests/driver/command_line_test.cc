/*
 * Drives ParseCommandLine with sendmail-style argument lists. It checks the mode, the -t flag, the
 * sender and recipients kept, the delivery status options, and the exact error text for refused
 * input, where usage errors end with the usage line. CombineEnvelope is then checked for how
 * parsed arguments merge with the envelope taken from the headers.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include "driver/envelope_address.h"
#include "tests/support/raises.h"

namespace brindleport {
namespace {

using Args = std::vector<std::string>;
using Mode = CommandLine::Mode;

// -i, -F, -B, -o and -bm are accepted without changing the fields checked here, and -f and -r both
// set the sender, with the last one winning. Each sender or recipient argument is read as an
// address list, so display names, quotes, comments and groups leave only the addresses.
TEST(CommandLineTest, AcceptedCommandLines) {
  const struct {
    const char* name;
    Args args;
    bool from_headers;
    std::optional<std::string> sender;
    Args recipients;
  } rows[] = {
      {"nothing", {}, false, std::nullopt, {}},
      {"php default", {"-t", "-i"}, true, std::nullopt, {}},
      {"grouped", {"-ti"}, true, std::nullopt, {}},
      {"php with -f", {"-t", "-i", "-fbounce@example.com"}, true, "bounce@example.com", {}},
      {"-f separate", {"-f", "b@x", "r@y"}, false, "b@x", {"r@y"}},
      {"-r", {"-r", "b@x"}, false, "b@x", {}},
      {"-r joined", {"-rb@x"}, false, "b@x", {}},
      {"-f in brackets", {"-f", "Bounce <b@x>"}, false, "b@x", {}},
      {"null sender", {"-f", "<>"}, false, "", {}},
      {"last -f wins", {"-fa@x", "-fb@x"}, false, "b@x", {}},
      {"-f after -i in a group", {"-ifb@x"}, false, "b@x", {}},
      {"cron", {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"}, false, std::nullopt, {"root"}},
      {"-F and -B separate", {"-F", "Cron Daemon", "-B", "7BIT", "r@y"}, false, std::nullopt, {"r@y"}},
      {"-o forms", {"-oi", "-odb", "-oem", "-o", "x", "r@y"}, false, std::nullopt, {"r@y"}},
      {"-bm is the normal mode", {"-bm", "r@y"}, false, std::nullopt, {"r@y"}},
      {"git send-email", {"-i", "to@x", "hidden@y"}, false, std::nullopt, {"to@x", "hidden@y"}},
      {"options after recipients", {"to@x", "-t"}, true, std::nullopt, {"to@x"}},
      {"-- ends options", {"-i", "--", "-t", "-bs"}, false, std::nullopt, {"-t", "-bs"}},
      {"a list in one argument", {"a@x, Doe <b@y>,"}, false, std::nullopt, {"a@x", "b@y"}},
      {"quoted comma", {"\"Doe, J\" <j@x>"}, false, std::nullopt, {"j@x"}},
      {"comment in a recipient", {"good@x (<evil@x>, b)"}, false, std::nullopt, {"good@x"}},
      {"escaped quote in -f's name", {"-f", "\"x\\\" <thief@x>\" <site@x>"}, false, "site@x",
       {}},
      {"empty -f is the null sender", {"-f", ""}, false, "", {}},
      {"group in an argument", {"Team: a@x, b@y;"}, false, std::nullopt, {"a@x", "b@y"}},
  };
  // Options may follow recipients, and after '--' every argument is a recipient, even one that
  // starts with a dash.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandLine parsed = ParseCommandLine(row.args);
    // No row uses --check, so every accepted line is in submit mode.
    EXPECT_EQ(parsed.mode, Mode::kSubmit);
    EXPECT_EQ(parsed.recipients_from_headers, row.from_headers);
    EXPECT_EQ(parsed.sender, row.sender);
    EXPECT_EQ(parsed.recipients, row.recipients);
  }
}

// -N and -R values are upper-cased, -N items keep the order given, the last -N counts, and -V is
// kept byte for byte.
TEST(CommandLineTest, DeliveryStatusOptionsAndVerbose) {
  const struct {
    const char* name;
    Args args;
    DsnRequest dsn;
    bool verbose;
  } rows[] = {
      {"none", {"-t", "-i"}, {}, false},
      {"mutt", {"-N", "success,failure", "-R", "hdrs", "-V", "id-1", "r@x"},
       {"SUCCESS,FAILURE", "HDRS", "id-1"}, false},
      {"never, any letter case, joined", {"-NNever", "-RFull"}, {"NEVER", "FULL", ""}, false},
      {"all three in any order", {"-N", "delay,Success,FAILURE"}, {"DELAY,SUCCESS,FAILURE", "", ""},
       false},
      {"the last one counts", {"-N", "never", "-N", "delay"}, {"DELAY", "", ""}, false},
      {"envid keeps every byte", {"-V", "a+b=c d\xC3\xA9"}, {"", "", "a+b=c d\xC3\xA9"}, false},
      {"-v", {"-v", "r@x"}, {}, true},
      {"-v in a group", {"-tiv"}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandLine parsed = ParseCommandLine(row.args);
    EXPECT_EQ(parsed.dsn.notify, row.dsn.notify);
    EXPECT_EQ(parsed.dsn.ret, row.dsn.ret);
    EXPECT_EQ(parsed.dsn.envid, row.dsn.envid);
    EXPECT_EQ(parsed.verbose, row.verbose);
    // Combining with a fixed header envelope shows that the -N and -V values reach the envelope
    // unchanged.
    const Envelope envelope = CombineEnvelope(parsed, {"s@h", {"r@h"}});
    EXPECT_EQ(envelope.dsn.notify, row.dsn.notify);
    EXPECT_EQ(envelope.dsn.envid, row.dsn.envid);
  }
}

// The line every refused command line ends with.
constexpr char kUsage[] =
    "使い方: brindleport [-t] [-i] [-v] [-f 送信者] [-N never|success,failure,delay] "
    "[-R hdrs|full] [-V 封筒ID] [--] [受信者 ...] または brindleport --check|--flush|--queue";

// --check given with any other argument is refused, as a row below shows.
TEST(CommandLineTest, CheckStandsAlone) {
  EXPECT_EQ(ParseCommandLine({"--check"}).mode, Mode::kCheck);
}

// Rows cover unsupported modes given joined or separate, -N values that mix never with others or
// hold an empty item, -V outside 1 to 100 bytes, and options missing their value. An over-long
// value is shown as its first 64 bytes and '...', and control bytes as '?'.
TEST(CommandLineTest, RefusedCommandLines) {
  const struct {
    const char* name;
    Args args;
    std::string message;
  } rows[] = {
      {"smtp on stdin", {"-bs"}, "オプション -bs には対応していません。"},
      {"queue listing", {"-bp"}, "オプション -bp には対応していません。"},
      {"daemon", {"-bd", "-q1h"}, "オプション -bd には対応していません。"},
      {"-b separate", {"-b", "s"}, "オプション -bs には対応していません。"},
      {"queue run", {"-q"}, "オプション -q には対応していません。"},
      {"caller's settings file", {"-C", "/tmp/x.cf"}, "オプション -C には対応していません。"},
      {"unknown in a group", {"-tX"}, "オプション -X には対応していません。"},
      {"-N sometimes", {"-N", "sometimes"},
       "オプション -N の値 sometimes が不正です (never または success,failure,delay の組み合わせ)。"},
      {"-N never with more", {"-Nnever,success"},
       "オプション -N の値 never,success が不正です (never または success,failure,delay の組み合わせ)。"},
      {"-N empty item", {"-N", "success,,delay"},
       "オプション -N の値 success,,delay が不正です (never または success,failure,delay の組み合わせ)。"},
      {"-N trailing comma", {"-N", "failure,"},
       "オプション -N の値 failure, が不正です (never または success,failure,delay の組み合わせ)。"},
      {"-R part", {"-R", "part"}, "オプション -R の値 part が不正です (hdrs または full)。"},
      {"-V empty", {"-V", ""}, "オプション -V の値  が不正です (1 から 100 バイト)。"},
      {"-V too long", {"-V", std::string(101, 'x')},
       "オプション -V の値 " + std::string(64, 'x') + "... が不正です (1 から 100 バイト)。"},
      {"-N without value", {"-N"}, "オプション -N には値が必要です。"},
      {"unknown long", {"--help"}, "オプション --help には対応していません。"},
      {"lone dash", {"-"}, "オプション - には対応していません。"},
      {"control bytes shown as ?", {"-b\x1b[2J"}, "オプション -b?[2J には対応していません。"},
      {"-f without value", {"-t", "-f"}, "オプション -f には値が必要です。"},
      {"-o without value", {"-o"}, "オプション -o には値が必要です。"},
      {"--check with more", {"--check", "-i"}, "--check はほかの引数と一緒には使えません。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Raises must see the exact type, its ClassName text and the full message, which is each row's
    // message with the usage line appended directly.
    EXPECT_TRUE(Raises<EIdCommandLineError>([&] { ParseCommandLine(row.args); },
                                            "EIdCommandLineError", row.message + kUsage));
  }
}

// A script whose "$ADMIN" is empty must not send to whoever the headers
// name: a recipient argument without an address is a usage error.
TEST(CommandLineTest, RecipientArgumentWithoutAnAddress) {
  // The report shows the argument in quotes as given. Rows cover empty text, a bare comma, a blank
  // and a group without members, each alone, beside a good address or with -t.
  const struct {
    const char* name;
    Args args;
    std::string shown;
  } rows[] = {
      {"empty", {"-i", "--", ""}, ""},
      {"comma", {","}, ","},
      {"blank", {" "}, " "},
      {"empty group", {"undisclosed-recipients:;"}, "undisclosed-recipients:;"},
      {"empty beside a good one", {"a@x", ""}, ""},
      {"empty with -t", {"-t", "-i", ""}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(Raises<EIdCommandLineError>(
        [&] { ParseCommandLine(row.args); }, "EIdCommandLineError",
        "受信者の引数 \"" + row.shown + "\" にアドレスがありません。" + kUsage));
  }
}

// Argument addresses pass the check that header addresses pass.
TEST(CommandLineTest, MalformedArgumentAddresses) {
  // Recipient and sender faults differ only in the prefix. A sender must be a single address: a
  // list fails as several addresses, a group without members fails as having none, and CR LF in it
  // is shown as two '?'.
  const std::string kRecipient = "受信者アドレスが不正です (";
  const std::string kSender = "送信者アドレスが不正です (";
  const struct {
    const char* name;
    Args args;
    std::string message;
  } rows[] = {
      {"null recipient", {"<>"}, kRecipient + "空のアドレスです): <>"},
      {"comment alone", {"()"}, kRecipient + "\"(\" または \")\" を含んでいます): ()"},
      {"parameters after >", {"a@x> NOTIFY=NEVER"},
       kRecipient + "\"<\" または \">\" を含んでいます): a@x> NOTIFY=NEVER"},
      {"bad one in a list", {"a@x, <b@y"}, kRecipient + "\"<\" または \">\" を含んでいます): <b@y"},
      {"two senders", {"-f", "a@x, b@y"}, kSender + "複数のアドレスを含んでいます): a@x, b@y"},
      {"sender list joined", {"-fa@x,b@y", "r@x"}, kSender + "複数のアドレスを含んでいます): a@x,b@y"},
      {"sender without an address", {"-f", "undisclosed-recipients:;"},
       kSender + "アドレスがありません): undisclosed-recipients:;"},
      {"sender comment alone", {"-r", "(x)"}, kSender + "\"(\" または \")\" を含んでいます): (x)"},
      {"sender with a control byte", {"-f", "a@x\r\nRSET"}, kSender + "制御文字を含んでいます): a@x??RSET"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // These faults raise EIdInvalidEnvelopeAddress, and the expected message has no usage line
    // appended, unlike the command line errors above.
    EXPECT_TRUE(Raises<EIdInvalidEnvelopeAddress>([&] { ParseCommandLine(row.args); },
                                                  "EIdInvalidEnvelopeAddress", row.message));
  }
}

TEST(CommandLineTest, LongArgumentIsCutInTheReport) {
  try {
    ParseCommandLine({"-b" + std::string(100, 'x')});
    ADD_FAILURE() << "accepted";
  } catch (const EIdCommandLineError& failure) {
    // The argument is shown as 64 bytes, '-b' and 62 x's, then '...'. It must start right after
    // the 'オプション ' prefix, whose byte length is the expected position.
    EXPECT_EQ(failure.Message().find("-b" + std::string(62, 'x') + "... には"),
              std::string("オプション ").size());
  }
}

// Arguments replace the header recipients unless -t is given, in which case they are appended
// after them. -i alone changes nothing, -f replaces the header sender, and '-f<>' gives the empty
// null sender.
TEST(CombineEnvelopeTest, ArgumentsAndHeaders) {
  const Envelope headers{"from@h", {"to@h", "bcc@h"}};
  const struct {
    const char* name;
    Args args;
    std::string sender;
    Args recipients;
  } rows[] = {
      {"no arguments: the headers", {}, "from@h", {"to@h", "bcc@h"}},
      {"-t -i: the headers", {"-t", "-i"}, "from@h", {"to@h", "bcc@h"}},
      {"-i alone: the headers", {"-i"}, "from@h", {"to@h", "bcc@h"}},
      {"arguments replace the headers", {"-i", "a@x", "b@x"}, "from@h", {"a@x", "b@x"}},
      {"-t adds the arguments", {"-t", "a@x"}, "from@h", {"to@h", "bcc@h", "a@x"}},
      {"-f replaces the sender", {"-t", "-fbounce@x"}, "bounce@x", {"to@h", "bcc@h"}},
      {"null sender", {"-f<>", "a@x"}, "", {"a@x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Envelope envelope = CombineEnvelope(ParseCommandLine(row.args), headers);
    EXPECT_EQ(envelope.sender, row.sender);
    EXPECT_EQ(envelope.recipients, row.recipients);
  }
}

}  // namespace
}  // namespace brindleport
