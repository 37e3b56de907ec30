/*
 * Tests the Linux Os made by NewLinuxOs against the real system. Covered are errno mapped to
 * EInOutError codes and messages, conversion between UTF-8 and a named locale charset, which paths
 * count as a settings file, whole-file rewrites and their failures, fresh profile reads, an
 * unnamed temporary file, and the executable path. TempDir gives a test its own directory under
 * the system temporary directory and removes it with all its contents when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/exception.h"
#include "platform/os.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "bp-os-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer, so pattern must be a writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, so the destructor cannot throw.
    fs::remove_all(path_, ignored);
  }
  // dir / "name" gives the full path as a string, ready for the Os calls.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void Write(const std::string& path, const std::string& content) {
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next line runs.
  std::ofstream(path, std::ios::binary) << content;
}

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // Binary mode returns the bytes exactly, with no newline translation.
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Codes outside the mapping come through unchanged: EIO stays EIO, EISDIR stays EISDIR.
TEST(LinuxOsTest, ErrnoToInOutErrorCodes) {
  const struct {
    int error_number;
    int code;
  } rows[] = {{ENOENT, 2},   {ENOTDIR, 3}, {EMFILE, 4},   {ENFILE, 4},   {EACCES, 5},
              {EPERM, 5},    {EROFS, 5},   {EBADF, 6},    {ENOSPC, 101}, {EDQUOT, 101},
              {EPIPE, 232},  {EIO, EIO},   {EISDIR, EISDIR}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error_number);
    EXPECT_EQ(InOutErrorCode(row.error_number), row.code);
  }
}

TEST(LinuxOsTest, UnmappedErrnoKeepsTheGenericMessage) {
  // EIO is 5 and ENETUNREACH 101, numbers the table gives other meanings.
  const struct {
    int error_number;
    const char* message;
  } rows[] = {{EIO, "I/O エラー 5"},
              {ENETUNREACH, "I/O エラー 101"},
              {ENOSPC, "ディスクがいっぱいです"},
              {EACCES, "ファイルへのアクセスが拒否されました"},
              {EPIPE, "I/O エラー 232"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error_number);
    // The message follows the errno, while ErrorCode gives the mapped code, so both are checked
    // against one errno.
    const EInOutError failure = InOutErrorFromErrno(row.error_number);
    EXPECT_EQ(failure.Message(), row.message);
    EXPECT_EQ(failure.ErrorCode(), InOutErrorCode(row.error_number));
  }
}

TEST(LinuxOsTest, LocaleCharsetConversion) {
  const auto latin1 = NewLinuxOs("ISO-8859-1");
  // The two-byte UTF-8 character maps to one Latin-1 byte, while the three- and four-byte ones,
  // which have no Latin-1 form, each become a single '?'.
  EXPECT_EQ(latin1->EncodeLocaleText("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z"), "a\xE9??z");
  EXPECT_EQ(latin1->DecodeLocaleText("a\xE9"), "a\xC3\xA9");
  EXPECT_EQ(latin1->EncodeLocaleText(""), "");  // no byte-order mark

  const auto euc_jp = NewLinuxOs("EUC-JP");
  EXPECT_EQ(euc_jp->EncodeLocaleText("\xE6\x97\xA5\xE6\x9C\xAC: x"), "\xC6\xFC\xCB\xDC: x");
  // An invalid byte in the input becomes the same three replacement bytes the UTF-8 loop below
  // expects, and decoding carries on with the next byte.
  EXPECT_EQ(euc_jp->DecodeLocaleText("\xC6\xFC\xFF" "a"), "\xE6\x97\xA5\xEF\xBF\xBD" "a");

  // An ASCII charset name is handled like UTF-8: encoding passes bytes through, and decoding
  // replaces only invalid bytes.
  for (const char* charset : {"UTF-8", "ANSI_X3.4-1968"}) {
    SCOPED_TRACE(charset);
    const auto utf8 = NewLinuxOs(charset);
    EXPECT_EQ(utf8->EncodeLocaleText("\xE6\x97\xA5"), "\xE6\x97\xA5");
    EXPECT_EQ(utf8->DecodeLocaleText("a\xFF\xE6\x97\xA5"), "a\xEF\xBF\xBD\xE6\x97\xA5");
  }
}

// Only a regular file, or a link that resolves to one, counts. A directory, a dangling link, a
// link to a directory, a missing name and a path through a file all count as absent.
TEST(LinuxOsTest, SettingsFileExistence) {
  TempDir dir;
  Write(dir / "file", "");
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_directory_symlink(dir / "directory", dir / "directory-link");
  const auto os = NewLinuxOs("UTF-8");
  const struct {
    const char* name;
    bool present;
  } rows[] = {{"file", true},      {"directory", false},      {"link", true},
              {"dangling", false}, {"directory-link", false}, {"missing", false},
              {"file/x", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(os->SettingsFileExists(dir / row.name), row.present);
  }
}

TEST(LinuxOsTest, RewriteFileReplacesTheWholeContent) {
  TempDir dir;
  const auto os = NewLinuxOs("UTF-8");
  os->RewriteFile(dir / "log", "a much longer first line\r\n");
  // The shorter second write must not leave the tail of the first, so the file is truncated before
  // writing.
  os->RewriteFile(dir / "log", "short\r\n");
  EXPECT_EQ(Read(dir / "log"), "short\r\n");
}

// Each failure raises EFCreateError, with the path and the system's reason text inside the
// message.
TEST(LinuxOsTest, RewriteFileFailures) {
  TempDir dir;
  fs::create_directory(dir / "directory");
  const auto os = NewLinuxOs("UTF-8");
  const struct {
    std::string path;
    std::string reason;
  } rows[] = {
      {dir / "missing/log", "No such file or directory"},
      {dir / "directory", "Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    try {
      os->RewriteFile(row.path, "x");
      ADD_FAILURE() << "no failure";
    } catch (const EFCreateError& failure) {
      EXPECT_STREQ(failure.ClassName(), "EFCreateError");
      EXPECT_EQ(failure.Message(), "ファイル \"" + row.path + "\" を作成できません。" + row.reason);
    }
  }
}

// Nothing is cached between calls, and a directory at the path reads as absent rather than as an
// error.
TEST(LinuxOsTest, ProfileIsReadAfreshEachTime) {
  TempDir dir;
  const auto os = NewLinuxOs("UTF-8");
  const std::string path = dir / "Brindleport.ini";
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), std::nullopt);
  Write(path, "[sendmail]\nsmtp_port=25\n");
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), "25");
  Write(path, "[sendmail]\nsmtp_port=587\n");
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), "587");
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), std::nullopt);
}

TEST(LinuxOsTest, TemporaryFileHasNoName) {
  TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const auto os = NewLinuxOs("UTF-8");
  const auto file = os->CreateTemporaryFile();
  if (saved != nullptr) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");

  // An empty directory means the file has no name on disk.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  file->Append("hello ");
  file->Append("world");
  char buffer[16];
  // "hello world" is 11 bytes, so reading 16 at offset 6 returns the last 5; at offset 11, the
  // end, it returns 0.
  EXPECT_EQ(file->ReadAt(6, buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(file->ReadAt(11, buffer, sizeof buffer), 0u);
}

TEST(LinuxOsTest, ExecutablePathIsAbsoluteAndResolved) {
  const auto os = NewLinuxOs("UTF-8");
  // The expected value is /proc/self/exe with every link resolved.
  EXPECT_EQ(os->ExecutablePath(), fs::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace brindleport
