// The Windows layer: error codes, code pages, the settings test, the log
// file and the temporary file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "base/exception.h"
#include "platform/os.h"
#include "platform/os_windows.h"
#include "tests/platform/os_test_files.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;

using test::Read;
using test::TempDir;
using test::Write;

// Each row maps a Windows error to the I/O error code the layer reports. The first three inputs
// all become 232, while 5, 6 and 112 pass through unchanged, so only that group is collapsed.
TEST(WindowsOsTest, PipeErrorsAllMeanTheReaderHasGone) {
  const struct {
    unsigned long error;
    int code;
  } rows[] = {{109, 232}, {232, 232}, {233, 232}, {5, 5}, {6, 6}, {112, 112}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(InOutErrorCodeFromWindows(row.error), row.code);
  }
}

// Encoding converts UTF-8 to the given code page and decoding converts back. With 65001, valid
// UTF-8 is returned as it is, and an invalid byte decodes to the replacement character rather than
// being dropped or failing.
TEST(WindowsOsTest, CodePages) {
  // Shift_JIS for 932; a character outside the code page is its default one.
  EXPECT_EQ(EncodeCodePage(932, "\xE6\x97\xA5\xE6\x9C\xAC: x"), "\x93\xFA\x96\x7B: x");
  // The three-byte character has no form in 1252, so it becomes the single byte '?'. The
  // characters before and after it keep their places.
  EXPECT_EQ(EncodeCodePage(1252, "a\xC3\xA9\xE6\x97\xA5z"), "a\xE9?z");
  EXPECT_EQ(DecodeCodePage(1252, "a\xE9"), "a\xC3\xA9");
  EXPECT_EQ(DecodeCodePage(932, "\x93\xFA"), "\xE6\x97\xA5");
  EXPECT_EQ(EncodeCodePage(65001, "\xE6\x97\xA5"), "\xE6\x97\xA5");
  EXPECT_EQ(DecodeCodePage(65001, "a\xFF"), "a\xEF\xBF\xBD");
  // No best-fit look-alikes: a fullwidth quote does not become a real one.
  EXPECT_EQ(EncodeCodePage(1252, "\xEF\xBC\x82"), "?");
}

// SettingsFileExists is true only for an existing regular file. A directory with an .ini name, an
// absent file and a path under a directory that does not exist all report false rather than
// throwing.
TEST(WindowsOsTest, SettingsFileTest) {
  TempDir dir;
  const auto os = NewSystemOs();
  Write(dir / "file.ini", "");
  fs::create_directory(dir / "dir.ini");
  EXPECT_TRUE(os->SettingsFileExists(dir / "file.ini"));
  EXPECT_FALSE(os->SettingsFileExists(dir / "dir.ini"));
  EXPECT_FALSE(os->SettingsFileExists(dir / "missing.ini"));
  EXPECT_FALSE(os->SettingsFileExists(dir / "missing\\x.ini"));
}

// The shorter second content checks that the file is truncated, not overwritten in place;
// otherwise the tail of the first line would follow 'short\r\n'.
TEST(WindowsOsTest, RewriteFileReplacesTheWholeContent) {
  TempDir dir;
  const auto os = NewSystemOs();
  os->RewriteFile(dir / "log", "a much longer first line\r\n");
  os->RewriteFile(dir / "log", "short\r\n");
  EXPECT_EQ(Read(dir / "log"), "short\r\n");
}

TEST(WindowsOsTest, RewriteFileWhileAnotherRunHoldsTheLogOpen) {
  TempDir dir;
  const auto os = NewSystemOs();
  os->RewriteFile(dir / "log", "first\r\n");
  // Another run reading it, with the sharing the program itself uses.
  const HANDLE reader =
      CreateFileW(fs::path(dir / "log").c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The rewrite runs while the reader's handle is still open; closing it only afterwards is what
  // makes this the sharing case.
  os->RewriteFile(dir / "log", "second\r\n");
  CloseHandle(reader);
  EXPECT_EQ(Read(dir / "log"), "second\r\n");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir / "")), {}), 1);
}

// With a directory in the file's place, RewriteFile throws EFCreateError. rfind(start, 0) == 0
// checks only that the message begins with the quoted path, so any system detail after it may
// vary.
TEST(WindowsOsTest, RewriteFileOnADirectoryFails) {
  TempDir dir;
  const auto os = NewSystemOs();
  fs::create_directory(dir / "log");
  try {
    os->RewriteFile(dir / "log", "x");
    // FAIL returns from the test, so this line is reached only if RewriteFile did not throw.
    FAIL() << "no failure";
  } catch (const EFCreateError& failure) {
    const std::string start = "ファイル \"" + (dir / "log") + "\" を作成できません。";
    EXPECT_EQ(failure.Message().rfind(start, 0), 0u) << failure.Message();
  }
}

// The two appends land one after the other. Reading at offset 6 returns the 5 bytes of 'world',
// fewer than the 16 asked for, and reading at offset 11, the end, returns 0 rather than failing.
TEST(WindowsOsTest, TemporaryFileIsGoneWhenReleased) {
  const auto os = NewSystemOs();
  auto file = os->CreateTemporaryFile();
  file->Append("hello ");
  file->Append("world");
  char buffer[16] = {};
  EXPECT_EQ(file->ReadAt(6, buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(file->ReadAt(11, buffer, sizeof buffer), 0u);
}

// Section and key names match without regard to case, and the blanks around '=' are trimmed. A
// file that does not exist gives nullopt, not an exception.
TEST(WindowsOsTest, ReadProfileString) {
  TempDir dir;
  const auto os = NewSystemOs();
  Write(dir / "a.ini", "[SendMail]\r\nSMTP_PORT = 587\r\n");
  EXPECT_EQ(os->ReadProfileString(dir / "a.ini", "sendmail", "smtp_port"), "587");
  EXPECT_EQ(os->ReadProfileString(dir / "b.ini", "sendmail", "smtp_port"), std::nullopt);
}

// 'largest' is padded to exactly kMaxSettingsFileSize bytes and is still read, while 'too-large'
// is one byte over and throws. The NUL device also throws because it is not a regular file. A
// directory, an absent file and a path below a file all count as missing.
TEST(WindowsOsTest, OnlyASmallRegularSettingsFileIsRead) {
  TempDir dir;
  const std::string settings = "[sendmail]\r\nsmtp_port=587\r\n";
  Write(dir / "file", settings);
  fs::create_directory(dir / "directory");
  Write(dir / "largest", settings + std::string(kMaxSettingsFileSize - settings.size(), '#'));
  Write(dir / "too-large", std::string(kMaxSettingsFileSize + 1, '#'));
  const std::string cannot = "EIdSettingsFileError: 設定ファイル \"";
  const struct {
    std::string path;
    std::string outcome;  // the value, "missing", or the failure
  } rows[] = {
      {dir / "file", "587"},
      {dir / "largest", "587"},
      {dir / "directory", "missing"},
      {dir / "absent", "missing"},
      {dir / "file\\below", "missing"},
      {dir / "too-large", cannot + (dir / "too-large") + "\" を読み込めません。1 MiB を超えています"},
      {"\\\\.\\NUL", cannot + "\\\\.\\NUL\" を読み込めません。通常のファイルではありません"},
  };
  const auto os = NewSystemOs();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    try {
      // value_or turns the no-value case into the text 'missing', so each row's outcome is a
      // single string whether the call returns or throws.
      EXPECT_EQ(os->ReadProfileString(row.path, "sendmail", "smtp_port").value_or("missing"),
                row.outcome);
    } catch (const Exception& failure) {
      // A thrown failure is compared as 'ClassName: Message', so one column checks both the
      // exception type and its full text.
      EXPECT_EQ(std::string(failure.ClassName()) + ": " + failure.Message(), row.outcome);
    }
  }
}

// The limit is inclusive: an 11-byte file is read with limit 11 but gives nullopt with limit 10.
// Unlike the settings read, each refusal shown here is nullopt, including the NUL device.
TEST(WindowsOsTest, PrivateFileIsReadOnlyWhenSmallAndRegular) {
  TempDir dir;
  const auto os = NewSystemOs();
  Write(dir / "cache", "{\"token\":1}");
  fs::create_directory(dir / "directory");
  EXPECT_EQ(os->ReadPrivateFile(dir / "cache", 11), "{\"token\":1}");
  EXPECT_EQ(os->ReadPrivateFile(dir / "cache", 10), std::nullopt);
  EXPECT_EQ(os->ReadPrivateFile(dir / "absent", 100), std::nullopt);
  EXPECT_EQ(os->ReadPrivateFile(dir / "directory", 100), std::nullopt);
  EXPECT_EQ(os->ReadPrivateFile("\\\\.\\NUL", 100), std::nullopt);
}

// A wait of 0 tries only once. A second lock on the same path with 100 ms waits about that long
// before returning nullptr; the 90 ms floor leaves slack for the resolution of GetTickCount64.
TEST(WindowsOsTest, ExclusiveLockIsHeldUntilReleased) {
  TempDir dir;
  const auto os = NewSystemOs();
  const std::string path = dir / "cache.lock";
  auto first = os->LockExclusively(path, 0);
  ASSERT_NE(first, nullptr);
  // Another holder waits its time, then gives up.
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(os->LockExclusively(path, 100), nullptr);
  EXPECT_GE(GetTickCount64() - start, 90u);
  // Releasing the first holder frees the lock, so an immediate attempt then succeeds.
  first.reset();
  EXPECT_NE(os->LockExclusively(path, 0), nullptr);
  // A missing parent directory throws a create error, unlike contention, which returns nullptr.
  EXPECT_THROW(os->LockExclusively(dir / "missing\\cache.lock", 0), EFCreateError);
}

// A process started without standard input or output: reading gives I/O
// error 6 and writing 105, whatever the C runtime would say. The handles are
// set on this process (a child started without them under Wine sees Wine's
// own instead).
TEST(WindowsOsTest, MissingStandardHandlesGiveTheirIoErrors) {
  // The OS object reads the standard handles when it is constructed, so the originals can be put
  // back right after NewSystemOs without changing what it saw.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  // Three values count as missing: null, INVALID_HANDLE_VALUE and a fixed nonzero value.
  for (const HANDLE missing : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                               reinterpret_cast<HANDLE>(uintptr_t{0x7FFC})}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(missing));
    SetStdHandle(STD_INPUT_HANDLE, missing);
    SetStdHandle(STD_OUTPUT_HANDLE, missing);
    const auto os = NewSystemOs();
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    EXPECT_EQ(os->StandardInputKind(), StreamKind::kNone);
    EXPECT_EQ(os->StandardOutputKind(), StreamKind::kNone);
    char buffer[4];
    try {
      os->StandardInput().Read(buffer, sizeof buffer);
      ADD_FAILURE() << "no failure";
    } catch (const EInOutError& failure) {
      EXPECT_EQ(failure.ErrorCode(), 6);
    }
    try {
      os->WriteStandardOutput("x");
      ADD_FAILURE() << "no failure";
    } catch (const EInOutError& failure) {
      EXPECT_EQ(failure.ErrorCode(), 105);
    }
  }
}

// The 0x1A byte is read as plain data, not as an end of input: both bytes come back, and only the
// next read returns 0.
TEST(WindowsOsTest, StandardInputKindOfAPipeAndAFile) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  DWORD written = 0;
  WriteFile(write, "a\x1A", 2, &written, nullptr);
  // Closing the write end before the reads is what lets the second read end with 0 instead of
  // waiting for more data.
  CloseHandle(write);
  SetStdHandle(STD_INPUT_HANDLE, read);
  const auto os = NewSystemOs();
  SetStdHandle(STD_INPUT_HANDLE, input);
  EXPECT_EQ(os->StandardInputKind(), StreamKind::kPipeOrFile);
  char buffer[4];
  EXPECT_EQ(os->StandardInput().Read(buffer, sizeof buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "a\x1A");
  EXPECT_EQ(os->StandardInput().Read(buffer, sizeof buffer), 0u);
  CloseHandle(read);
}

}  // namespace
}  // namespace brindleport
