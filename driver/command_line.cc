#include "driver/command_line.h"

#include <string_view>

#include "base/text.h"
#include "driver/envelope_address.h"
#include "driver/envelope_collector.h"

namespace brindleport {
namespace {

constexpr char kUsage[] =
    "使い方: brindleport [-t] [-i] [-v] [-f 送信者] [-N never|success,failure,delay] "
    "[-R hdrs|full] [-V 封筒ID] [--] [受信者 ...] または brindleport --check|--flush|--queue";

// ENVID is at most 100 characters (RFC 3461).
constexpr size_t kMaxEnvelopeIdLength = 100;

// The caller wrote the argument: control bytes are shown as "?" and a long
// one is cut.
constexpr size_t kMaxShownArgument = 64;

[[noreturn]] void Unsupported(std::string_view option) {
  throw EIdCommandLineError("オプション " + ShowControlsAsQuestionMarks(option, kMaxShownArgument) +
                            " には対応していません。" + kUsage);
}

// The address of -f: one address, checked as a From field's would be.
// "-f '<>'" (and an empty value) is the null sender of bounces.
std::string SenderOf(std::string_view value) {
  const std::vector<std::string_view> items = SplitAddressList(value);
  if (items.size() > 1) {
    RefuseEnvelopeAddress(value, AddressRole::kSender, "複数のアドレスを含んでいます");
  }
  if (items.empty()) {
    if (!TrimControls(value).empty()) {
      RefuseEnvelopeAddress(value, AddressRole::kSender, "アドレスがありません");
    }
    return "";
  }
  std::string sender = ExtractAngleAddress(items.front());
  CheckEnvelopeAddress(sender, AddressRole::kSender);
  return sender;
}

// Options whose value follows them, in the same or the next argument.
bool TakesValue(char letter) {
  return std::string_view("fFrBobNRV").find(letter) != std::string_view::npos;
}

[[noreturn]] void BadValue(char letter, std::string_view value, const char* expected) {
  throw EIdCommandLineError("オプション -" + std::string(1, letter) + " の値 " +
                            ShowControlsAsQuestionMarks(value, kMaxShownArgument) +
                            " が不正です (" + expected + ")。" + kUsage);
}

// "never" alone, or a comma list of success, failure and delay; any letter
// case. Sent upper case.
std::string NotifyValue(std::string_view value) {
  constexpr char kExpected[] = "never または success,failure,delay の組み合わせ";
  const std::string upper = AsciiUpperCase(value);
  if (upper == "NEVER") return upper;
  size_t start = 0;
  for (;;) {
    const size_t comma = upper.find(',', start);
    const std::string_view item =
        std::string_view(upper).substr(start, comma == std::string::npos ? comma : comma - start);
    if (item != "SUCCESS" && item != "FAILURE" && item != "DELAY") BadValue('N', value, kExpected);
    if (comma == std::string::npos) return upper;
    start = comma + 1;
  }
}

void ApplyValue(char letter, const std::string& value, CommandLine* command_line) {
  switch (letter) {
    case 'f':
    case 'r':
      command_line->sender = SenderOf(value);
      break;
    case 'N':
      command_line->dsn.notify = NotifyValue(value);
      break;
    case 'R':
      command_line->dsn.ret = AsciiUpperCase(value);
      if (command_line->dsn.ret != "HDRS" && command_line->dsn.ret != "FULL") {
        BadValue('R', value, "hdrs または full");
      }
      break;
    case 'V':
      if (value.empty() || value.size() > kMaxEnvelopeIdLength) {
        BadValue('V', value, "1 から 100 バイト");
      }
      command_line->dsn.envid = value;
      break;
    case 'b':
      // -bm is the mode the program always runs in; any other -b asks for
      // a mode it does not have.
      if (value != "m") Unsupported("-b" + value);
      break;
    default:
      // -F (full name), -B (body type), -o... (sendmail's settings such as
      // -oi, -oem, -odb): nothing to do.
      break;
  }
}

// One argument of grouped letters, such as "-ti" or "-fa@x". `next` points
// at the following argument, which a value may take.
void ParseOptionGroup(const std::vector<std::string>& arguments, size_t* next,
                      CommandLine* command_line) {
  const std::string& group = arguments[*next - 1];
  for (size_t pos = 1; pos < group.size(); ++pos) {
    const char letter = group[pos];
    if (letter == 't') {
      command_line->recipients_from_headers = true;
    } else if (letter == 'v') {
      command_line->verbose = true;
    } else if (letter == 'i') {
      // Dots need no special reading: the message ends at end of input.
    } else if (TakesValue(letter)) {
      std::string value = group.substr(pos + 1);
      if (value.empty()) {
        if (*next == arguments.size()) {
          throw EIdCommandLineError("オプション -" + std::string(1, letter) +
                                    " には値が必要です。" + kUsage);
        }
        value = arguments[(*next)++];
      }
      ApplyValue(letter, value, command_line);
      return;
    } else {
      Unsupported("-" + std::string(1, letter));
    }
  }
}

void AddRecipients(std::string_view argument, std::vector<std::string>* recipients) {
  // One argument may hold a list, "a@x, Name <b@y>", as in a To: field.
  const std::vector<std::string_view> items = SplitAddressList(argument);
  // An empty "$ADMIN" must not leave the choice to the message's headers.
  if (items.empty()) {
    throw EIdCommandLineError("受信者の引数 \"" +
                              ShowControlsAsQuestionMarks(argument, kMaxShownArgument) +
                              "\" にアドレスがありません。" + kUsage);
  }
  for (std::string_view item : items) {
    recipients->push_back(ExtractAngleAddress(item));
    CheckEnvelopeAddress(recipients->back(), AddressRole::kRecipient);
  }
}

// The options that run something else than a submission; each stands alone.
std::optional<CommandLine::Mode> ModeOption(std::string_view argument) {
  if (argument == "--check") return CommandLine::Mode::kCheck;
  if (argument == "--flush") return CommandLine::Mode::kFlush;
  if (argument == "--queue") return CommandLine::Mode::kQueue;
  return std::nullopt;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine command_line;
  bool options_ended = false;
  size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next++];
    if (options_ended || argument.empty() || argument[0] != '-') {
      AddRecipients(argument, &command_line.recipients);
    } else if (argument == "--") {
      options_ended = true;
    } else if (const std::optional<CommandLine::Mode> mode = ModeOption(argument)) {
      if (arguments.size() != 1) {
        throw EIdCommandLineError(argument + " はほかの引数と一緒には使えません。" +
                                  std::string(kUsage));
      }
      command_line.mode = *mode;
    } else if (argument == "-" || argument.rfind("--", 0) == 0) {
      Unsupported(argument);
    } else {
      ParseOptionGroup(arguments, &next, &command_line);
    }
  }
  return command_line;
}

Envelope CombineEnvelope(const CommandLine& command_line, Envelope from_headers) {
  Envelope envelope = std::move(from_headers);
  if (command_line.sender) envelope.sender = *command_line.sender;
  envelope.dsn = command_line.dsn;
  if (!command_line.recipients_from_headers && !command_line.recipients.empty()) {
    envelope.recipients.clear();
  }
  envelope.recipients.insert(envelope.recipients.end(), command_line.recipients.begin(),
                             command_line.recipients.end());
  return envelope;
}

}  // namespace brindleport
