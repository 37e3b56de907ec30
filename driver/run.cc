#include "driver/run.h"

#include <exception>

#include "base/text.h"
#include "driver/command_line.h"
#include "driver/envelope_address.h"
#include "driver/flush.h"
#include "driver/message_intake.h"
#include "driver/queue.h"
#include "driver/settings.h"
#include "platform/path.h"

namespace brindleport {
namespace {

enum class Stage { kStart, kIntake, kSettings, kTransaction };

// What the report needs to know about how far the run got.
struct RunState {
  std::string executable_path;
  std::string log_directory;
  bool log_directory_known = false;
  Stage stage = Stage::kStart;
};

int ExitStatusFor(const Exception& failure, const RunState& state,
                  const MailTransaction& transaction) {
  if (dynamic_cast<const EIdCommandLineError*>(&failure) != nullptr) return kExitUsage;
  if (const std::optional<int> status = QueueExitStatusFor(failure)) return *status;
  switch (state.stage) {
    case Stage::kTransaction:
      return transaction.ExitStatusFor(failure);
    case Stage::kIntake:
      if (dynamic_cast<const EIdInvalidEnvelopeAddress*>(&failure) != nullptr ||
          dynamic_cast<const EIdHeaderSectionTooLarge*>(&failure) != nullptr) {
        return kExitDataError;
      }
      // The store's temporary file fails with other classes.
      return dynamic_cast<const EInOutError*>(&failure) != nullptr ? kExitIoError : kExitSoftware;
    case Stage::kSettings:
      if (dynamic_cast<const EIdSettingsFileError*>(&failure) != nullptr ||
          dynamic_cast<const EIdAuthMechanismError*>(&failure) != nullptr) {
        return kExitConfig;
      }
      break;
    case Stage::kStart:
      // An argument address, refused while the command line is read.
      if (dynamic_cast<const EIdInvalidEnvelopeAddress*>(&failure) != nullptr) {
        return kExitDataError;
      }
      break;
  }
  return kExitSoftware;
}

void WriteLastResortNotice(Os& os, const RunState& state, const Exception& failure,
                           std::string_view place) {
  os.WriteStandardError(os.EncodeText(
      TextDestination::kStandardError,
      LastResortNotice(failure, FileNameOf(state.executable_path), place)));
}

// Writes the report line on the console and into the log; returns `status`,
// or kExitReportFailed when either failed.
int ReportFailure(Os& os, const RunState& state, const Exception& failure, int status) {
  const std::string line = ReportLine(failure);
  int result = status;
  try {
    os.WriteStandardOutput(os.EncodeText(TextDestination::kStandardOutput, line + "\r\n"));
  } catch (const Exception& console_failure) {
    WriteLastResortNotice(os, state, console_failure, "ReportFailure");
    result = kExitReportFailed;
  }
  // The log is written even when the console line was lost: a caller that
  // closed standard output would otherwise leave no trace of the failure.
  // Without its own path the program does not know where its log lives.
  if (!state.log_directory_known) return result;
  try {
    RewriteLog(os, state.log_directory, line);
  } catch (const Exception& log_failure) {
    WriteLastResortNotice(os, state, log_failure, "RewriteLog");
    result = kExitReportFailed;
  }
  return result;
}

// Finds the log directory (into `state`, with the executable's path) and
// returns the settings file's path: each in the directory the build names,
// else beside the executable.
std::string LocateFiles(Os& os, const RunOptions& options, RunState* state) {
  // A log directory fixed at build time is known even when the program's
  // own path is not.
  if (!options.log_directory.empty()) {
    state->log_directory = options.log_directory;
    state->log_directory_known = true;
  }
  state->executable_path = os.ExecutablePath();
  const std::string beside = DirectoryOf(state->executable_path);
  if (!state->log_directory_known) {
    state->log_directory = beside;
    state->log_directory_known = true;
  }
  return (options.settings_directory.empty() ? beside : options.settings_directory) +
         kSettingsFileName;
}

int RunSteps(Os& os, MailTransaction& transaction, const RunOptions& options, RunState* state) {
  const std::string settings_path = LocateFiles(os, options, state);
  // Before anything is read: a caller asking for something else must not
  // have its message half handled.
  const CommandLine command_line = ParseCommandLine(options.arguments);

  if (!os.SettingsFileExists(settings_path)) {
    const bool settings_beside = options.settings_directory.empty();
    RewriteLog(os, state->log_directory, MissingSettingsNotice(settings_path, settings_beside));
    return kExitConfig;
  }

  if (command_line.mode == CommandLine::Mode::kCheck) {
    state->stage = Stage::kSettings;
    const SubmissionSettings settings =
        ReadSubmissionSettings(os, settings_path, options.state_directory);
    const std::string queue_line = QueueCheckLine(os, ReadQueueSettings(os, settings_path));
    state->stage = Stage::kTransaction;
    const auto say = [&os](const std::string& line) {
      os.WriteStandardOutput(os.EncodeLocaleText(line + "\n"));
    };
    if (!queue_line.empty()) say(queue_line);
    transaction.Check(settings, say);
    return kExitSuccess;
  }

  if (command_line.mode == CommandLine::Mode::kFlush ||
      command_line.mode == CommandLine::Mode::kQueue) {
    state->stage = Stage::kSettings;
    const QueueSettings queue = ReadQueueSettings(os, settings_path);
    const SubmissionSettings settings =
        ReadSubmissionSettings(os, settings_path, options.state_directory);
    // A delivery's failure that ends the flush is reported as a submission's.
    state->stage = Stage::kTransaction;
    return RunQueueCommand(os, transaction, command_line.mode, queue, settings,
                           state->log_directory);
  }

  state->stage = Stage::kIntake;
  MessageStore message(os, options.spill_threshold);
  const Envelope envelope = CombineEnvelope(
      command_line,
      ReadMessage(
          os.StandardInput(), os.StandardInputKind(),
          [&os](std::string_view bytes) { return os.DecodeLocaleText(bytes); }, &message));
  // Before any connection: nothing of a refused address, from the message or
  // the command line, reaches a server.
  CheckEnvelope(envelope);

  // Only now, after the end of standard input: a settings file changed while
  // the caller was still writing the message counts for this run.
  state->stage = Stage::kSettings;
  const SubmissionSettings settings =
      ReadSubmissionSettings(os, settings_path, options.state_directory);

  state->stage = Stage::kTransaction;
  if (command_line.verbose) {
    transaction.ShowDialogue([&os](const std::string& line) {
      os.WriteStandardError(os.EncodeText(TextDestination::kStandardError, line + "\n"));
    });
  }
  try {
    transaction.Submit(settings, envelope, message);
  } catch (const Exception& failure) {
    // With queue_dir set, a failure a later try may cure keeps the message
    // for --flush; the caller sees success.
    if (!QueueForLater(os, settings_path, state->log_directory, transaction, failure, envelope,
                       message)) {
      throw;
    }
  }
  return kExitSuccess;
}

}  // namespace

int Run(Os& os, MailTransaction& transaction, const RunOptions& options) {
  RunState state;
  try {
    try {
      return RunSteps(os, transaction, options, &state);
    } catch (const Exception& failure) {
      // RunSteps' objects (the message store, whatever the transaction
      // opened) are released by now: the report comes after the clean-up.
      return ReportFailure(os, state, failure, ExitStatusFor(failure, state, transaction));
    }
  } catch (const std::exception& failure) {
    // Not one of the program's failures (memory exhausted, say): there is no
    // report line for it, so it gets the last-resort notice.
    WriteLastResortNotice(os, state, Exception(failure.what()), "Run");
  } catch (...) {
    WriteLastResortNotice(os, state, Exception(), "Run");
  }
  return kExitSoftware;
}

std::string MissingSettingsNotice(const std::string& settings_path, bool beside_executable) {
  if (beside_executable) return kMissingSettingsNotice;
  // "Beside the executable" would send the administrator to the wrong place.
  return settings_path + kMissingSettingsFileNotice;
}

std::string ReportLine(const Exception& failure) {
  return CutWithMark(std::string(failure.ClassName()) + ": " + failure.Message(), kMaxReportBytes,
                     kReportCutMark);
}

void RewriteLog(Os& os, const std::string& directory, std::string_view line) {
  std::string content(line);
  content += "\r\n";
  os.RewriteFile(directory + kLogFileName, os.EncodeText(TextDestination::kLogFile, content));
}

std::string LastResortNotice(const Exception& failure, std::string_view module,
                             std::string_view place) {
  std::string notice = std::string(failure.ClassName()) + " がモジュール " + std::string(module) +
                       " の " + std::string(place) + " で発生しました。\r\n" + failure.Message();
  if (!failure.Message().empty() && failure.Message().back() != '.') notice += '.';
  notice += "\r\n\r\n";
  return notice;
}

}  // namespace brindleport
