// The failure family. Every failure the program reports is an Exception; the
// report line shows ClassName(), ": " and Message(), nothing else.
//
// Each printed class name is produced by BRINDLEPORT_EXCEPTION_NAME from the
// same token that names the C++ type, so the two cannot drift apart.
#ifndef BRINDLEPORT_BASE_EXCEPTION_H_
#define BRINDLEPORT_BASE_EXCEPTION_H_

#include <exception>
#include <string>

namespace brindleport {

// Root of the family (the platform's common exception class).
class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}) : message_(std::move(message)) {}

  virtual const char* ClassName() const noexcept { return "Exception"; }
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Put inside a class body: the class reports its own name.
#define BRINDLEPORT_EXCEPTION_NAME(Name) \
  const char* ClassName() const noexcept override { return #Name; }

// Declares a failure class that adds nothing but its name to its base.
#define BRINDLEPORT_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {                      \
   public:                                        \
    using Base::Base;                             \
    BRINDLEPORT_EXCEPTION_NAME(Name)              \
  }

// Standard input or output failed. The message comes from the I/O error
// table, chosen by `error_code` (a Windows-style code: 2, 3, 4, 5, 100, 101,
// 105, 106, ...; the platform layer maps errno onto these).
class EInOutError : public Exception {
 public:
  explicit EInOutError(int error_code);
  // For a code whose message is not the table's: an unmapped system error
  // number that happens to equal a table code (EIO is 5) keeps "I/O エラー 5".
  EInOutError(int error_code, std::string message)
      : Exception(std::move(message)), error_code_(error_code) {}
  int ErrorCode() const noexcept { return error_code_; }
  BRINDLEPORT_EXCEPTION_NAME(EInOutError)

 private:
  int error_code_;
};

// A file could not be created or truncated.
BRINDLEPORT_DECLARE_EXCEPTION(EFCreateError, Exception);
// Not all bytes of a file could be written.
BRINDLEPORT_DECLARE_EXCEPTION(EWriteError, Exception);

// Root of the SMTP engine's failures (reply, exchange, socket, TLS).
BRINDLEPORT_DECLARE_EXCEPTION(EIdException, Exception);
BRINDLEPORT_DECLARE_EXCEPTION(EIdSilentException, EIdException);

// The settings file is there but cannot be used: not a regular file, too
// large, or unreadable. The message names the file and the problem.
BRINDLEPORT_DECLARE_EXCEPTION(EIdSettingsFileError, EIdException);

// Message texts of the platform failures.
std::string InOutErrorMessage(int error_code);
// "File cannot be created" for `path`, followed by the system's `reason`
// when there is one (both UTF-8).
std::string FileCreateErrorMessage(const std::string& path, const std::string& reason = "");
inline constexpr const char kWriteErrorMessage[] = "ストリームへの書き込みエラー";

}  // namespace brindleport

#endif  // BRINDLEPORT_BASE_EXCEPTION_H_
