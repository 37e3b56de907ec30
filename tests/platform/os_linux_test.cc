/*
 * Tests the Linux OS layer against real files in temporary directories. It covers how errno values
 * become in/out error codes and messages, how text is converted to and from a locale charset, and
 * how RewriteFile and PrepareReplacement replace files: through links, with private or
 * group-shared modes, whole under concurrent writers, and in place where the directory refuses new
 * entries. It also covers how settings files are found and read, anonymous temporary files and the
 * executable path. Tests that must be refused by permissions run their body through AsNobody, a
 * forked child at uid and gid 65534, and are skipped unless run as root.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "platform/os_linux.h"
#include "tests/platform/os_test_files.h"
#include "tests/support/raises.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;

using test::Read;
using test::TempDir;
using test::Write;

// Each listed errno maps to its code; EIO and EISDIR have no entry in the mapping and come back as
// their own numbers.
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
    const EInOutError failure = InOutErrorFromErrno(row.error_number);
    EXPECT_EQ(failure.Message(), row.message);
    // The code and the message come from the same errno, so ENOSPC gets the disk-full text and
    // code 101, while ENETUNREACH keeps 101 only as the number in a generic message.
    EXPECT_EQ(failure.ErrorCode(), InOutErrorCode(row.error_number));
  }
}

TEST(LinuxOsTest, LocaleCharsetConversion) {
  const auto latin1 = NewLinuxOs("ISO-8859-1");
  // Each character Latin-1 cannot hold becomes a single '?', whether it took three UTF-8 bytes or
  // four, while é maps to its one byte 0xE9.
  EXPECT_EQ(latin1->EncodeLocaleText("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z"), "a\xE9??z");
  EXPECT_EQ(latin1->DecodeLocaleText("a\xE9"), "a\xC3\xA9");
  EXPECT_EQ(latin1->EncodeLocaleText(""), "");  // no byte-order mark

  const auto euc_jp = NewLinuxOs("EUC-JP");
  EXPECT_EQ(euc_jp->EncodeLocaleText("\xE6\x97\xA5\xE6\x9C\xAC: x"), "\xC6\xFC\xCB\xDC: x");
  // The valid pair C6 FC decodes to one character, the stray 0xFF becomes U+FFFD (EF BF BD), and
  // decoding resumes with the 'a' after it.
  EXPECT_EQ(euc_jp->DecodeLocaleText("\xC6\xFC\xFF" "a"), "\xE6\x97\xA5\xEF\xBF\xBD" "a");

  // Under both a UTF-8 and a plain ASCII locale, encoding passes UTF-8 through unchanged and
  // decoding replaces only the invalid byte with U+FFFD.
  for (const char* charset : {"UTF-8", "ANSI_X3.4-1968"}) {
    SCOPED_TRACE(charset);
    const auto utf8 = NewLinuxOs(charset);
    EXPECT_EQ(utf8->EncodeLocaleText("\xE6\x97\xA5"), "\xE6\x97\xA5");
    EXPECT_EQ(utf8->DecodeLocaleText("a\xFF\xE6\x97\xA5"), "a\xEF\xBF\xBD\xE6\x97\xA5");
  }
}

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
  // The longer content is written first, so any leftover tail would show that the file was not
  // truncated.
  os->RewriteFile(dir / "log", "a much longer first line\r\n");
  os->RewriteFile(dir / "log", "short\r\n");
  EXPECT_EQ(Read(dir / "log"), "short\r\n");
}

fs::perms PermissionsOf(const std::string& path) {
  // symlink_status reads the mode of a link itself rather than of its target, and the mask keeps
  // only the permission bits.
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// Runs `body` in a child process as the user nobody and returns what it
// returned: the only way to see a directory refuse root nothing.
std::string AsNobody(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string said = "cannot become nobody";
    // Supplementary groups and the gid are dropped before the uid, since after setuid the child
    // can no longer change them; if any step fails, the reported text fails the caller's
    // comparison.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      said = body();
    }
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent closed its write end, so read returns 0 once the child has written and exited.
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return said;
}

// What RewriteFile did: "ok", or the class and message of its failure.
std::string Outcome(Os& os, const std::string& path, std::string_view bytes) {
  try {
    os.RewriteFile(path, bytes);
    return "ok";
  } catch (const Exception& failure) {
    return std::string(failure.ClassName()) + ": " + failure.Message();
  }
}

TEST(LinuxOsTest, RewriteFileReplacesALinkNeverItsTarget) {
  TempDir dir;
  Write(dir / "target", "precious\n");
  fs::create_symlink(dir / "target", dir / "log");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const auto os = NewLinuxOs("UTF-8");
  os->RewriteFile(dir / "log", "report\r\n");
  os->RewriteFile(dir / "dangling", "report\r\n");
  EXPECT_EQ(Read(dir / "target"), "precious\n");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  for (const char* name : {"log", "dangling"}) {
    SCOPED_TRACE(name);
    // Each name is now a regular file of its own: the link was replaced rather than followed, and
    // the dangling link's target was never created.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
    EXPECT_EQ(Read(dir / name), "report\r\n");
  }
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(LinuxOsTest, RewriteFileMakesAPrivateFileWhateverTheUmask) {
  TempDir dir;
  Write(dir / "existing", "old\r\n");
  fs::permissions(dir / "existing", fs::perms::all);
  const auto os = NewLinuxOs("UTF-8");
  // With umask 0277 even the owner's write bit would be masked, yet both the new file and the
  // existing one, first opened to 0777, end at 0600.
  for (const mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    const mode_t saved = ::umask(mask);
    os->RewriteFile(dir / "new", "x\r\n");
    os->RewriteFile(dir / "existing", "y\r\n");
    ::umask(saved);
    EXPECT_EQ(PermissionsOf(dir / "new"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(PermissionsOf(dir / "existing"), fs::perms::owner_read | fs::perms::owner_write);
    // Removing the file makes the next round create it afresh under the next umask.
    fs::remove(dir / "new");
  }
}

// "mode group" of `path`, as stat shows them.
std::string ModeAndGroup(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char text[32];
  // The mode is masked to 07777 so that set-group-ID and sticky bits would show, printed as four
  // octal digits, for example "0660 4242".
  std::snprintf(text, sizeof text, "%04o %u", static_cast<unsigned>(info.st_mode & 07777),
                static_cast<unsigned>(info.st_gid));
  return text;
}

TEST(LinuxOsTest, NewFilesAreSharedOnlyWithAGroupThatMayWriteTheirDirectory) {
  // Run as root (as a package's --check is), the files must still be the
  // group's to read and replace; in any other directory they stay the
  // owner's alone.
  const gid_t group = ::getuid() == 0 ? 4242 : ::getgid();
  const std::string own_group = std::to_string(::getgid());
  const struct {
    const char* name;
    mode_t directory_mode;
    std::string expected;
  } rows[] = {
      {"set-group-ID, group-writable (the package's)", 02770, "0660 " + std::to_string(group)},
      {"group-writable", 0770, "0660 " + std::to_string(group)},
      {"the owner's alone (an install by hand)", 0700, "0600 " + own_group},
      {"writable by everyone, sticky (/tmp)", 01777, "0600 " + own_group},
  };
  const auto os = NewLinuxOs("UTF-8");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // An owner of -1 leaves the owner unchanged and sets only the group.
    ASSERT_EQ(::chown(dir.path().c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), row.directory_mode), 0);
    // A umask of 0077 would strip every group bit, so a 0660 result shows the group bits are set
    // regardless of it.
    const mode_t saved = ::umask(0077);
    os->RewriteFile(dir / "Brindleport.log", "x\r\n");
    os->PrepareReplacement(dir / "Brindleport.token")->Commit("{}");
    // The lock file is created with the same mode and group as the other two files.
    const auto lock = os->LockExclusively(dir / "Brindleport.token.lock", 0);
    ::umask(saved);
    for (const char* name : {"Brindleport.log", "Brindleport.token", "Brindleport.token.lock"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ModeAndGroup(dir / name), row.expected);
    }
  }
}

TEST(LinuxOsTest, AReplacementIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  fs::create_directory(dir / "directory");
  const auto os = NewLinuxOs("UTF-8");
  try {
    // A directory is refused when the replacement is prepared, before any content is offered to
    // it.
    os->PrepareReplacement(dir / "directory");
    ADD_FAILURE() << "no failure";
  } catch (const EFCreateError& failure) {
    EXPECT_EQ(failure.Message(),
              "ファイル \"" + (dir / "directory") + "\" を作成できません。Is a directory");
  }
  // Released uncommitted, a replacement leaves the old file and nothing else.
  Write(dir / "cache", "old");
  // The returned replacement is discarded without Commit, so afterwards only "directory" and
  // "cache" remain, and the cache keeps its old bytes.
  os->PrepareReplacement(dir / "cache");
  EXPECT_EQ(Read(dir / "cache"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(LinuxOsTest, ConcurrentRewritesLeaveOneWholeContent) {
  // Writers of different lengths; a reader checks every state it sees.
  TempDir dir;
  const std::string path = dir / "log";
  std::set<std::string> contents;
  for (int writer = 0; writer < 8; ++writer) {
    // Lengths are 1 + 700 × writer plus CR LF, from 3 to 4903 bytes, so a short write left over a
    // long one would produce a mix that matches none of the eight.
    contents.insert(std::string(static_cast<size_t>(1 + writer * 700), static_cast<char>('A' + writer)) +
                    "\r\n");
  }
  const auto os = NewLinuxOs("UTF-8");
  // The file exists with valid content before the reader starts; std::set orders the strings, so
  // this is the "A" content.
  os->RewriteFile(path, *contents.begin());
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      if (contents.count(Read(path)) == 0) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string& content : contents) {
    // Each thread gets its own copy of its content, while os and path are borrowed, which holds
    // because every thread is joined before they go out of scope.
    writers.emplace_back([&os, &path, content] {
      for (int round = 0; round < 200; ++round) os->RewriteFile(path, content);
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The reader is stopped only after every writer has finished, so it observes the whole run.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(contents.count(Read(path)), 1u);
}

TEST(LinuxOsTest, ReadOnlyDirectoryRewritesTheExistingFileInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // The directory is root's, at 0755, so nobody may enter it but not create or rename entries; log
  // and target are 0777, so their contents remain writable.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  Write(dir / "log", "an earlier, longer report\r\n");
  fs::permissions(dir / "log", fs::perms::all);
  Write(dir / "target", "precious\n");
  fs::permissions(dir / "target", fs::perms::all);
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ::chmod((dir / "fifo").c_str(), 0666);

  const std::string denied = "\" を作成できません。Permission denied";
  const struct {
    const char* name;
    std::string outcome;
  } rows[] = {
      {"log", "ok"},
      {"link", "EFCreateError: ファイル \"" + (dir / "link") + denied},
      {"fifo", "EFCreateError: ファイル \"" + (dir / "fifo") + denied},
      {"missing", "EFCreateError: ファイル \"" + (dir / "missing") + denied},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AsNobody([&] {
                const auto os = NewLinuxOs("UTF-8");
                return Outcome(*os, dir / row.name, "new\r\n");
              }),
              row.outcome);
  }
  EXPECT_EQ(Read(dir / "log"), "new\r\n");
  EXPECT_EQ(Read(dir / "target"), "precious\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Writers in place take turns: the file ends with one whole content.
  const std::string result = AsNobody([&] {
    const auto os = NewLinuxOs("UTF-8");
    for (int round = 0; round < 20; ++round) {
      std::vector<std::thread> writers;
      for (int writer = 0; writer < 8; ++writer) {
        writers.emplace_back([&os, &dir, writer] {
          os->RewriteFile(dir / "log", std::string(static_cast<size_t>(1 + writer * 700), 'a') + "\r\n");
        });
      }
      for (std::thread& writer : writers) writer.join();
      const std::string content = Read(dir / "log");
      // A whole content has size ≡ 3 (mod 700) and its first non-'a' byte is the CR at size − 2; a
      // 3-byte write over a 703-byte one without truncation leaves 703 bytes with CR at index 1,
      // which is reported as mixed.
      if (content.size() % 700 != 3 || content.find_first_not_of('a') != content.size() - 2) {
        return "mixed: " + std::to_string(content.size()) + " bytes";
      }
    }
    return std::string("ok");
  });
  EXPECT_EQ(result, "ok");
}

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
    EXPECT_TRUE(Raises<EFCreateError>(
        [&] { os->RewriteFile(row.path, "x"); }, "EFCreateError",
        "ファイル \"" + row.path + "\" を作成できません。" + row.reason));
  }
}

TEST(LinuxOsTest, ProfileIsReadAfreshEachTime) {
  TempDir dir;
  const auto os = NewLinuxOs("UTF-8");
  const std::string path = dir / "Brindleport.ini";
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), std::nullopt);
  Write(path, "[sendmail]\nsmtp_port=25\n");
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), "25");
  Write(path, "[sendmail]\nsmtp_port=587\n");
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), "587");
  // Replacing the file with a directory yields no value rather than a failure, the same as before
  // the file existed.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(os->ReadProfileString(path, "sendmail", "smtp_port"), std::nullopt);
}

TEST(LinuxOsTest, OnlyASmallRegularSettingsFileIsRead) {
  TempDir dir;
  Write(dir / "file", "[sendmail]\nsmtp_port=587\n");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "gone", dir / "dangling");
  const std::string settings = "[sendmail]\nsmtp_port=587\n";
  // Padding brings the file to exactly kMaxSettingsFileSize bytes, the largest size still read;
  // too-large has one byte more.
  Write(dir / "largest", settings + std::string(kMaxSettingsFileSize - settings.size(), '#'));
  Write(dir / "too-large", std::string(kMaxSettingsFileSize + 1, '#'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A link to a file is followed and read, but a link to a device is followed and then refused,
  // like the fifo, because the target is not a regular file.
  fs::create_symlink("/dev/zero", dir / "device");
  const std::string cannot = "EIdSettingsFileError: 設定ファイル \"";
  const struct {
    const char* name;
    std::string outcome;  // the value, "missing", or the failure
  } rows[] = {
      {"file", "587"},
      {"link", "587"},
      {"largest", "587"},
      {"directory", "missing"},
      {"dangling", "missing"},
      {"absent", "missing"},
      {"file/below", "missing"},
      {"too-large", cannot + (dir / "too-large") + "\" を読み込めません。1 MiB を超えています"},
      {"fifo", cannot + (dir / "fifo") + "\" を読み込めません。通常のファイルではありません"},
      {"device", cannot + (dir / "device") + "\" を読み込めません。通常のファイルではありません"},
  };
  const auto os = NewLinuxOs("UTF-8");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      EXPECT_EQ(os->ReadProfileString(dir / row.name, "sendmail", "smtp_port").value_or("missing"),
                row.outcome);
    } catch (const Exception& failure) {
      EXPECT_EQ(std::string(failure.ClassName()) + ": " + failure.Message(), row.outcome);
    }
  }
}

TEST(LinuxOsTest, UnreadableSettingsFileIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // The directory may be entered but not listed by others, and the file grants no access, so
  // opening it as nobody fails with Permission denied; unlike a missing file, that failure is
  // raised with the file's name.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  Write(dir / "Brindleport.ini", "[sendmail]\nsmtp_port=587\n");
  fs::permissions(dir / "Brindleport.ini", fs::perms::none);
  EXPECT_EQ(AsNobody([&] {
              const auto os = NewLinuxOs("UTF-8");
              try {
                return os->ReadProfileString(dir / "Brindleport.ini", "sendmail", "smtp_port")
                    .value_or("missing");
              } catch (const Exception& failure) {
                return std::string(failure.ClassName()) + ": " + failure.Message();
              }
            }),
            "EIdSettingsFileError: 設定ファイル \"" + (dir / "Brindleport.ini") +
                "\" を読み込めません。Permission denied");
}

TEST(LinuxOsTest, TemporaryFileHasNoName) {
  TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const auto os = NewLinuxOs("UTF-8");
  const auto file = os->CreateTemporaryFile();
  // TMPDIR is process-wide, so it is restored as soon as the file has been created, and unset
  // again if it was unset before.
  if (saved != nullptr) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");

  // The directory is empty even though the file is open, so the file has no directory entry.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  file->Append("hello ");
  file->Append("world");
  char buffer[16];
  // The two appends form "hello world": a read at offset 6 returns the 5 remaining bytes despite
  // the 16-byte buffer, and a read at the end (offset 11) returns 0.
  EXPECT_EQ(file->ReadAt(6, buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(file->ReadAt(11, buffer, sizeof buffer), 0u);
}

TEST(LinuxOsTest, ExecutablePathIsAbsoluteAndResolved) {
  const auto os = NewLinuxOs("UTF-8");
  // canonical resolves every link in /proc/self/exe, so equality shows the path is absolute with
  // all links resolved.
  EXPECT_EQ(os->ExecutablePath(), fs::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace brindleport
