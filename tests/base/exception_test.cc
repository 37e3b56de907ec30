/*
 * Checks that each exception reports the name of its own type and keeps its message, even when
 * reached through an Exception reference. It also checks that EInOutError maps a numeric code to a
 * fixed message: codes in the table get their own text, and other codes, such as 6, 105 and 232,
 * get the generic text followed by the number.
 */
#include "base/exception.h"

#include <gtest/gtest.h>

namespace brindleport {
namespace {

TEST(ExceptionTest, PrintedNameComesFromTheTypeName) {
  const EFCreateError create("x");
  const EIdSilentException silent("y");
  const Exception& as_root = create;
  EXPECT_STREQ(as_root.ClassName(), "EFCreateError");
  EXPECT_STREQ(static_cast<const Exception&>(silent).ClassName(), "EIdSilentException");
  EXPECT_EQ(as_root.Message(), "x");
}

TEST(ExceptionTest, InOutErrorMessagesFollowTheCodeTable) {
  const struct {
    int code;
    const char* message;
  } rows[] = {
      {2, "ファイルが見つかりません"},
      {3, "ファイル名の指定が間違っています"},
      {4, "開かれたファイルが多すぎます。"},
      {5, "ファイルへのアクセスが拒否されました"},
      {100, "ファイルの末尾以降を読み取りました"},
      {101, "ディスクがいっぱいです"},
      {106, "入力値が数値ではありません"},
      {6, "I/O エラー 6"},
      {105, "I/O エラー 105"},
      {232, "I/O エラー 232"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const EInOutError error(row.code);
    EXPECT_STREQ(error.ClassName(), "EInOutError");
    EXPECT_EQ(error.Message(), row.message);
    EXPECT_EQ(error.ErrorCode(), row.code);
  }
}

}  // namespace
}  // namespace brindleport
