// Failures of the TLS channel and their fixed message texts. Only class names
// and messages reach the user; the codes are for callers that want to look.
#ifndef BRINDLEPORT_TRANSPORT_TLS_TLS_EXCEPTIONS_H_
#define BRINDLEPORT_TRANSPORT_TLS_TLS_EXCEPTIONS_H_

#include <string>

#include "base/exception.h"

namespace brindleport {

inline constexpr char kLoadLibraryMessage[] = "SSL ライブラリが読み込めませんでした。";
inline constexpr char kGetMethodMessage[] = "SSL メソッドの取得でエラーが発生しました。";
inline constexpr char kCreatingContextMessage[] = "SSL コンテキストの作成時にエラーが発生しました。";
inline constexpr char kSettingCipherMessage[] = "SetCipher が失敗しました。";
inline constexpr char kCreatingSessionMessage[] = "SSL セッションの作成時にエラーが発生しました。";
inline constexpr char kDataBindingMessage[] =
    "データを SSL ソケットにバインドする際にエラーが発生しました。";
// No closing "。" in this one.
inline constexpr char kFdSetMessage[] =
    "SSL のファイル ディスクリプタを設定する際にエラーが発生しました";
inline constexpr char kConnectMessage[] = "SSL で接続する際にエラーが発生しました。";
// Appended when the peer closed TCP in the middle of a TLS exchange.
inline constexpr char kProtocolEofMessage[] = "プロトコルに違反する EOF が検出されました";

BRINDLEPORT_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);

// A TLS call failed; carries the library's error category for the call and
// the call's return value.
class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
 public:
  EIdOpenSSLAPISSLError(std::string message, int error_code, int ret_code)
      : EIdOpenSSLError(std::move(message)), error_code_(error_code), ret_code_(ret_code) {}
  int ErrorCode() const noexcept { return error_code_; }
  int RetCode() const noexcept { return ret_code_; }
  BRINDLEPORT_EXCEPTION_NAME(EIdOpenSSLAPISSLError)

 private:
  int error_code_;
  int ret_code_;
};

// A failure taken from the library's error queue; carries its packed code.
class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
 public:
  EIdOpenSSLAPICryptoError(std::string message, unsigned long error_code)
      : EIdOpenSSLError(std::move(message)), error_code_(error_code) {}
  unsigned long ErrorCode() const noexcept { return error_code_; }
  BRINDLEPORT_EXCEPTION_NAME(EIdOpenSSLAPICryptoError)

 private:
  unsigned long error_code_;
};

BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLAPISSLError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLFDSetError, EIdOpenSSLAPISSLError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError);
BRINDLEPORT_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError);

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_TLS_EXCEPTIONS_H_
