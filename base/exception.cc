/*
 * Builds the messages of the platform failures; EInOutError gets its table message here while
 * keeping the code for ErrorCode().
 */
#include "base/exception.h"

namespace brindleport {

std::string InOutErrorMessage(int error_code) {
  switch (error_code) {
    case 2: return "ファイルが見つかりません";
    case 3: return "ファイル名の指定が間違っています";
    case 4: return "開かれたファイルが多すぎます。";
    case 5: return "ファイルへのアクセスが拒否されました";
    case 100: return "ファイルの末尾以降を読み取りました";
    case 101: return "ディスクがいっぱいです";
    case 106: return "入力値が数値ではありません";
    // A code without a case, such as 105, gives the generic text with its number.
    default: return "I/O エラー " + std::to_string(error_code);
  }
}

std::string FileCreateErrorMessage(const std::string& path, const std::string& reason) {
  return "ファイル \"" + path + "\" を作成できません。" + reason;
}

EInOutError::EInOutError(int error_code)
    : Exception(InOutErrorMessage(error_code)), error_code_(error_code) {}

}  // namespace brindleport
