// Socket failures: the exception classes that carry a Windows Sockets error
// code and the message text for each code.
#ifndef BRINDLEPORT_TRANSPORT_SOCKET_ERROR_H_
#define BRINDLEPORT_TRANSPORT_SOCKET_ERROR_H_

#include <string>

#include "base/exception.h"

namespace brindleport {

// A socket operation failed. The message is WSTranslateSocketErrorMsg(code).
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int last_error, std::string message)
      : EIdException(std::move(message)), last_error_(last_error) {}
  int LastError() const noexcept { return last_error_; }
  BRINDLEPORT_EXCEPTION_NAME(EIdSocketError)

 private:
  int last_error_;
};

// 10038: the handle is not a socket.
BRINDLEPORT_DECLARE_EXCEPTION(EIdNotASocket, EIdSocketError);

// "Socket エラー # <code>", CR LF, then the code's text (empty for a code
// without one).
std::string WSTranslateSocketErrorMsg(int code);

// The resolver found no address for the name (codes 11001 to 11004): the
// host is unknown, not unreachable.
bool IsHostNotFound(int code);
bool IsHostNotFound(const Exception& failure);

// Throws EIdNotASocket for 10038 and EIdSocketError for every other code.
[[noreturn]] void RaiseSocketError(int code);

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_SOCKET_ERROR_H_
