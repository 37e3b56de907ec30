/*
 * Checks the socket-error layer in three parts. First, the message built for each Windows Sockets
 * code: "Socket エラー # ", the code, CR LF and the table text. Second, which exception class
 * RaiseSocketError picks for a code. Third, how errno values and getaddrinfo codes are mapped onto
 * the Windows codes on POSIX; on Windows those codes pass through as given.
 */
#include "transport/socket_error.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <netdb.h>
#endif

#include <cerrno>
#include <string>

#include "platform/socket.h"
#include "platform/socket_translation.h"
#include "tests/support/raises.h"

namespace brindleport {
namespace {

// The codes run from 10004 to 10066 plus 11001. Each must give exactly its own text, so a shifted
// or missing table entry shows up on its row.
TEST(SocketErrorTest, MessageTableGivesEachCodeItsText) {
  struct Row {
    int code;
    const char* text;
  };
  const Row rows[] = {
      {10004, "システム コールが割り込まれました。"},
      {10009, "ファイル番号が不正です。"},
      {10013, "アクセスが拒否されました。"},
      {10014, "バッファ フォルトが発生しました。"},
      {10022, "引数が無効です。"},
      {10024, "開いているファイルが多すぎます。"},
      {10035, "操作はブロックされます。"},
      {10036, "操作を現在実行中です。"},
      {10037, "操作は既に実行中です。"},
      {10038, "ソケット以外のものに対するソケット操作です。"},
      {10039, "送信先アドレスが必要です。"},
      {10040, "メッセージが長すぎます。"},
      {10041, "ソケットのプロトコルの種類が正しくありません。"},
      {10042, "プロトコル オプションが不正です。"},
      {10043, "プロトコルがサポートされていません。"},
      {10044, "ソケット タイプがサポートされていません。"},
      {10045, "ソケットで操作がサポートされていません。"},
      {10046, "プロトコル ファミリがサポートされていません。"},
      {10047, "アドレス ファミリがプロトコル ファミリでサポートされていません。"},
      {10048, "アドレスは既に使われています。"},
      {10049, "要求されたアドレスを割り当てることができません。"},
      {10050, "ネットワークが停止しています。"},
      {10051, "ネットワークに到達できません。"},
      {10052, "ネットワークが接続を切断またはリセットしました。"},
      {10053, "ソフトウェアが原因で接続が途中で中止されました。"},
      {10054, "ピアにより接続がリセットされました。"},
      {10055, "使用できるバッファ領域がありません。"},
      {10056, "ソケットは既に接続されています。"},
      {10057, "ソケットが接続されていません。"},
      {10058, "ソケットが閉じた後に送信や受信をすることはできません。"},
      {10059, "参照が多すぎます。継ぎ合わせることができません。"},
      {10060, "接続がタイムアウトしました。"},
      {10061, "接続が拒否されました。"},
      {10062, "シンボリック リンクのレベルが多すぎます。"},
      {10063, "ファイル名が長すぎます。"},
      {10064, "ホストが停止しています。"},
      {10065, "ホストへのルートが存在しません。"},
      {10066, "ディレクトリが空ではありません"},
      {11001, "ホストが見つかりません。"},
      // Codes without a text end the message with the line break.
      {0, ""},
      {10093, ""},
      {11002, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // For 10061, for example, the expected string is "Socket エラー # 10061", then CR LF, then that
    // row's text.
    EXPECT_EQ(WSTranslateSocketErrorMsg(row.code),
              "Socket エラー # " + std::to_string(row.code) + "\r\n" + row.text);
  }
}

// 10054 raises the general EIdSocketError, while 10038 raises the more specific EIdNotASocket.
// Both keep the code in LastError.
TEST(SocketErrorTest, RaiseSocketErrorChoosesTheClassByCode) {
  std::optional<EIdSocketError> error;
  EXPECT_TRUE(Raises<EIdSocketError>([] { RaiseSocketError(10054); },
                                     "EIdSocketError",
                                     "Socket エラー # 10054\r\nピアにより接続がリセットされました。",
                                     &error));
  EXPECT_EQ(error->LastError(), 10054);
  std::optional<EIdNotASocket> not_a_socket;
  EXPECT_TRUE(Raises<EIdNotASocket>(
      [] { RaiseSocketError(10038); }, "EIdNotASocket",
      "Socket エラー # 10038\r\nソケット以外のものに対するソケット操作です。",
      &not_a_socket));
  EXPECT_EQ(not_a_socket->LastError(), 10038);
}

#ifndef _WIN32
// The Linux layer maps errno and resolver codes; Windows reports these codes itself.
TEST(SocketErrorTest, ErrnoMapsOntoWindowsSocketsCodes) {
  struct Row {
    int errno_value;
    bool timeouts_set;
    int code;
  };
  // EAGAIN maps to 10035 only when no timeouts are set. With timeouts set, EAGAIN and EWOULDBLOCK
  // map to 10060, because POSIX reports a timed-out send or receive as EAGAIN. EPIPE and ESHUTDOWN
  // both map to 10058.
  const Row rows[] = {
      {EINTR, false, 10004},        {EBADF, false, 10009},
      {EACCES, false, 10013},       {EINVAL, false, 10022},
      {EAGAIN, false, 10035},       {EAGAIN, true, 10060},
      {EWOULDBLOCK, true, 10060},   {EINPROGRESS, false, 10036},
      {ENOTSOCK, false, 10038},     {EADDRINUSE, false, 10048},
      {EADDRNOTAVAIL, false, 10049}, {ENETUNREACH, false, 10051},
      {ECONNABORTED, false, 10053}, {ECONNRESET, false, 10054},
      {ENOTCONN, false, 10057},     {EPIPE, false, 10058},
      {ESHUTDOWN, false, 10058},    {ETIMEDOUT, false, 10060},
      {ECONNREFUSED, false, 10061}, {EHOSTUNREACH, false, 10065},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errno_value);
    EXPECT_EQ(SocketErrorFromErrno(row.errno_value, row.timeouts_set), row.code);
  }
}

TEST(SocketErrorTest, ResolverCodesMapOntoWindowsSocketsCodes) {
  struct Row {
    int resolver_code;
    int code;
  };
  // EAI_NONAME and EAI_AGAIN give 11001 and 11002, the two codes the unknown-name test accepts.
  // The second argument is 0 in these rows.
  const Row rows[] = {
      {EAI_NONAME, 11001}, {EAI_AGAIN, 11002},   {EAI_FAIL, 11003},
      {EAI_FAMILY, 10047}, {EAI_BADFLAGS, 10022}, {EAI_SERVICE, 10109},
      {EAI_SOCKTYPE, 10044}, {EAI_MEMORY, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.resolver_code);
    EXPECT_EQ(SocketErrorFromResolver(row.resolver_code, 0), row.code);
  }
  // For EAI_SYSTEM the code comes from the errno passed as the second argument, so ECONNREFUSED
  // gives 10061, as in the errno table.
  EXPECT_EQ(SocketErrorFromResolver(EAI_SYSTEM, ECONNREFUSED), 10061);
}
#else
TEST(SocketErrorTest, WindowsCodesPassThrough) {
  // Windows codes are already in the target form and come back as given. The timeout flag still
  // turns 10035 into 10060, matching EAGAIN on POSIX.
  EXPECT_EQ(SocketErrorFromErrno(10061, false), 10061);
  EXPECT_EQ(SocketErrorFromErrno(10035, false), 10035);
  EXPECT_EQ(SocketErrorFromErrno(10035, true), 10060);
  EXPECT_EQ(SocketErrorFromResolver(11001, 0), 11001);
  // The status the system may give in place of a code for an unreachable host.
  EXPECT_EQ(SocketErrorFromResolver(static_cast<int>(0xC000023D), 0), 10065);
}
#endif

}  // namespace
}  // namespace brindleport
