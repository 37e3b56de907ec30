/*
 * Turns Windows Sockets error codes into exceptions and message text. RaiseSocketError builds its
 * message with WSTranslateSocketErrorMsg, which looks the code up in SocketErrorText.
 * IsHostNotFound reads the code back from a caught EIdSocketError.
 */
#include "transport/socket_error.h"

#include "platform/socket.h"

namespace brindleport {
namespace {

const char* SocketErrorText(int code) {
  switch (code) {
    case 10004: return "システム コールが割り込まれました。";
    case 10009: return "ファイル番号が不正です。";
    case 10013: return "アクセスが拒否されました。";
    case 10014: return "バッファ フォルトが発生しました。";
    case 10022: return "引数が無効です。";
    case 10024: return "開いているファイルが多すぎます。";
    case 10035: return "操作はブロックされます。";
    case 10036: return "操作を現在実行中です。";
    case 10037: return "操作は既に実行中です。";
    case 10038: return "ソケット以外のものに対するソケット操作です。";
    case 10039: return "送信先アドレスが必要です。";
    case 10040: return "メッセージが長すぎます。";
    case 10041: return "ソケットのプロトコルの種類が正しくありません。";
    case 10042: return "プロトコル オプションが不正です。";
    case 10043: return "プロトコルがサポートされていません。";
    case 10044: return "ソケット タイプがサポートされていません。";
    case 10045: return "ソケットで操作がサポートされていません。";
    case 10046: return "プロトコル ファミリがサポートされていません。";
    case 10047: return "アドレス ファミリがプロトコル ファミリでサポートされていません。";
    case 10048: return "アドレスは既に使われています。";
    case 10049: return "要求されたアドレスを割り当てることができません。";
    case 10050: return "ネットワークが停止しています。";
    case 10051: return "ネットワークに到達できません。";
    case 10052: return "ネットワークが接続を切断またはリセットしました。";
    case 10053: return "ソフトウェアが原因で接続が途中で中止されました。";
    case 10054: return "ピアにより接続がリセットされました。";
    case 10055: return "使用できるバッファ領域がありません。";
    case 10056: return "ソケットは既に接続されています。";
    case 10057: return "ソケットが接続されていません。";
    case 10058: return "ソケットが閉じた後に送信や受信をすることはできません。";
    case 10059: return "参照が多すぎます。継ぎ合わせることができません。";
    case 10060: return "接続がタイムアウトしました。";
    case 10061: return "接続が拒否されました。";
    case 10062: return "シンボリック リンクのレベルが多すぎます。";
    case 10063: return "ファイル名が長すぎます。";
    case 10064: return "ホストが停止しています。";
    case 10065: return "ホストへのルートが存在しません。";
    // The one entry without a closing full stop.
    case 10066: return "ディレクトリが空ではありません";
    case 11001: return "ホストが見つかりません。";
    // An unlisted code gets empty text, so its message is only the number line.
    default: return "";
  }
}

}  // namespace

std::string WSTranslateSocketErrorMsg(int code) {
  // For code 99 the result is "Socket エラー # 99" followed by CR LF and nothing more.
  return "Socket エラー # " + std::to_string(code) + "\r\n" +
         SocketErrorText(code);
}

bool IsHostNotFound(int code) {
  // The check is an inclusive range, so every code from kSocketHostNotFound up to kSocketNoData
  // counts, not only the two named ends.
  return code >= kSocketHostNotFound && code <= kSocketNoData;
}

bool IsHostNotFound(const Exception& failure) {
  // EIdNotASocket also passes this cast because it is a subclass, but its code 10038 is outside
  // the range. Any other exception type gives false.
  const auto* socket = dynamic_cast<const EIdSocketError*>(&failure);
  return socket != nullptr && IsHostNotFound(socket->LastError());
}

void RaiseSocketError(int code) {
  // The subclass is still an EIdSocketError, so a handler for the base class catches both.
  if (code == kSocketNotASocket) throw EIdNotASocket(code, WSTranslateSocketErrorMsg(code));
  throw EIdSocketError(code, WSTranslateSocketErrorMsg(code));
}

}  // namespace brindleport
