// A fixture for tests of the mail transaction against scripted servers:
// settings for a loopback server, a message in a store, and a submission
// whose failure comes back as the line the user would see.
#ifndef BRINDLEPORT_TESTS_SUPPORT_TRANSACTION_FIXTURE_H_
#define BRINDLEPORT_TESTS_SUPPORT_TRANSACTION_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "driver/message_store.h"
#include "driver/transaction.h"
#include "platform/os.h"
#include "smtp/reply.h"

namespace brindleport {

// Short, so a failing test ends quickly; long enough for a loaded machine.
inline constexpr int kTransactionTestTimeoutMs = 2000;

struct SubmitOutcome {
  std::string failure;  // "Class: message", empty after success
  int error_code = 0;   // of a reply error
  int exit_status = 0;
};

class TransactionFixture : public ::testing::Test {
 protected:
  SubmissionSettings Settings(uint16_t port, int32_t auth = 0) const {
    SubmissionSettings settings;
    settings.smtp_server = "127.0.0.1";
    settings.smtp_port = port;
    settings.auth = auth;
    settings.auth_username = "user@example.com";
    settings.auth_password = "secret";
    return settings;
  }

  std::unique_ptr<MessageStore> Message(const std::vector<std::string>& lines,
                                        size_t spill_threshold =
                                            MessageStore::kDefaultSpillThreshold) {
    auto store = std::make_unique<MessageStore>(*os_, spill_threshold);
    for (const std::string& line : lines) store->Append(line);
    return store;
  }

  SubmitOutcome Submit(const SubmissionSettings& settings, const Envelope& envelope,
                 const MessageStore& message, int timeout_ms = kTransactionTestTimeoutMs,
                 int final_reply_timeout_ms = kFinalReplyTimeoutMs) {
    SmtpMailTransaction transaction(timeout_ms, final_reply_timeout_ms);
    try {
      transaction.Submit(settings, envelope, message);
      return {};
    } catch (const Exception& failure) {
      SubmitOutcome outcome;
      outcome.failure = std::string(failure.ClassName()) + ": " + failure.Message();
      if (const auto* reply = dynamic_cast<const EIdReplyRFCError*>(&failure)) {
        outcome.error_code = reply->ErrorCode();
      }
      outcome.exit_status = transaction.ExitStatusFor(failure);
      return outcome;
    }
  }

  std::unique_ptr<Os> os_ = NewSystemOs();
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TESTS_SUPPORT_TRANSACTION_FIXTURE_H_
