// The driver's view of the operating system: its own path, the settings file,
// the standard streams, the log file, the locale's character set, the profile
// (INI) lookup and temporary files. The driver receives an Os and never calls
// the system itself, so tests can hand it a fake.
//
// Failures are raised as the program reports them: EInOutError for the
// standard streams, EFCreateError and EWriteError for files.
#ifndef BRINDLEPORT_PLATFORM_OS_H_
#define BRINDLEPORT_PLATFORM_OS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"

namespace brindleport {

// What a standard handle is connected to. kNone: closed or invalid.
enum class StreamKind { kTerminal, kPipeOrFile, kNone };

// The largest settings file that is read.
inline constexpr uint64_t kMaxSettingsFileSize = 1024 * 1024;

// Where encoded text goes. Windows has a character set for each; Linux uses
// the locale's for all of them.
enum class TextDestination { kStandardOutput, kStandardError, kLogFile };

// A stream of bytes read in blocks.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; returns 0 only at the end of the data.
  // Throws EInOutError when the data cannot be read.
  virtual size_t Read(char* buffer, size_t size) = 0;
};

// A file without a name, gone when the object is released. Holds a large
// message so that it need not stay in memory.
class TemporaryFile {
 public:
  virtual ~TemporaryFile() = default;
  // Appends at the end. Throws EWriteError when not every byte was written.
  virtual void Append(std::string_view bytes) = 0;
  // Reads up to `size` bytes at `offset`; returns 0 past the end.
  // Throws EInOutError.
  virtual size_t ReadAt(uint64_t offset, char* buffer, size_t size) const = 0;
};

// A file's replacement made ready before its content is known (see
// Os::PrepareReplacement). Released without Commit, it leaves the old file
// as it was and removes what it made.
class FileReplacement {
 public:
  virtual ~FileReplacement() = default;
  // Makes `bytes` the whole content of the file, all at once, and on disk
  // before it returns. Once only. Throws EFCreateError (naming the file) or
  // EWriteError.
  virtual void Commit(std::string_view bytes) = 0;
};

// An exclusive lock held until the object is released.
class ExclusiveLock {
 public:
  virtual ~ExclusiveLock() = default;
};

// A new file written under a temporary name and put in place whole: a
// reader, even after a crash, finds it complete or not at all.
class StagedFile {
 public:
  // Removes the file unless it was committed.
  virtual ~StagedFile() = default;
  // Throws EWriteError.
  virtual void Append(std::string_view bytes) = 0;
  // Flushes the content to the disk, gives the file the name `path` (in the
  // same directory; a file already there is replaced only when `replace`)
  // and makes the new name durable. Throws EWriteError when the content
  // cannot be flushed, EFCreateError when the name cannot be given.
  virtual void Commit(const std::string& path, bool replace) = 0;
};

// An existing file held open under an exclusive lock, released with the
// object, or by the system when the process dies.
class LockedFile {
 public:
  virtual ~LockedFile() = default;
  // Reads up to `size` bytes at `offset`; returns 0 past the end. Throws
  // EInOutError.
  virtual size_t ReadAt(uint64_t offset, char* buffer, size_t size) = 0;
  // Called before a staged file replaces this one at its name: a system
  // that cannot replace an open file stops reading it here (ReadAt then
  // fails) while the lock stays held. The lock never passes to the file
  // that replaces it.
  virtual void PrepareForReplacement() {}
};

class Os {
 public:
  virtual ~Os() = default;

  // Absolute path of the running executable. Throws EInOutError.
  virtual std::string ExecutablePath() = 0;

  // Whether the settings file at `path` counts as present: it exists and is
  // not a directory (links followed). Never throws.
  virtual bool SettingsFileExists(const std::string& path) = 0;

  // Standard input. A closed one fails on its first read with code 6.
  virtual ByteSource& StandardInput() = 0;
  // A console's input keeps the Ctrl-Z end-of-input mark; no other does.
  virtual StreamKind StandardInputKind() = 0;

  virtual StreamKind StandardOutputKind() = 0;
  // Writes all of `bytes` to standard output. Throws EInOutError: code 105
  // when standard output is closed, 232 when its reader has gone.
  virtual void WriteStandardOutput(std::string_view bytes) = 0;
  // Best effort: the last place to say anything, so it never throws.
  virtual void WriteStandardError(std::string_view bytes) noexcept = 0;

  // Makes `bytes` the whole content of the file at `path`, all at once: a
  // reader, or another run writing the same file, never sees a mix or a
  // part. A symbolic link at `path` is replaced, never written through; a
  // new file is readable and writable by its owner only, whatever the umask
  // (on Linux, in a directory that its group may write to and others may
  // not, by that group too: mode 0660 and the directory's group, so that a
  // run by root never shuts the group out). Where the directory takes no
  // new file, an existing regular file is rewritten in place under an
  // exclusive lock. For the log and any other small private file (a token
  // cache). Throws EFCreateError (naming `path`) or EWriteError.
  virtual void RewriteFile(const std::string& path, std::string_view bytes) = 0;

  // Everything RewriteFile does before it writes: the new file is created
  // (or, where the directory takes no new file, the old one opened and
  // locked), and the old one is checked to be replaceable: no directory in
  // its place and, on Windows, no other process holding it open without
  // sharing (waited for briefly). For content that must not be lost once it
  // exists (a rotated refresh token): the caller learns that it could not
  // keep it before it asks for it. Throws EFCreateError naming `path`.
  virtual std::unique_ptr<FileReplacement> PrepareReplacement(const std::string& path) = 0;

  // UTF-8 to the locale's character set; a character it cannot represent
  // becomes "?". No byte-order mark.
  virtual std::string EncodeLocaleText(std::string_view utf8) = 0;
  // The locale's character set to UTF-8; invalid bytes become U+FFFD.
  // Standard input's text is decoded with it.
  virtual std::string DecodeLocaleText(std::string_view bytes) = 0;
  // UTF-8 to the bytes for `destination` (Windows: the console's output code
  // page or the ANSI code page for standard output, the ANSI code page for
  // the log, with a byte-order mark when that is UTF-8, and the OEM code
  // page for standard error).
  virtual std::string EncodeText(TextDestination destination, std::string_view utf8) {
    static_cast<void>(destination);
    return EncodeLocaleText(utf8);
  }

  // The content of the settings (INI) file at `path`, read afresh on every
  // call; nullopt when there is no such file (a missing name, a dangling
  // link, a directory). Only a regular file (links followed) of at most
  // kMaxSettingsFileSize bytes is read; opening it never waits. Throws
  // EIdSettingsFileError for any other kind of file (FIFO, device), a larger
  // file, or one that cannot be read.
  virtual std::optional<std::string> ReadSettingsFile(const std::string& path) = 0;

  // The value of `key` in `section` of the settings file at `path`:
  // ReadSettingsFile, then FindProfileValue (platform/profile.h); nullopt
  // when the file, the section or the key is missing. Throws as
  // ReadSettingsFile. Virtual only so that a test can watch the keys read.
  virtual std::optional<std::string> ReadProfileString(const std::string& path,
                                                       std::string_view section,
                                                       std::string_view key);

  // An unlinked temporary file in $TMPDIR or /tmp. Throws EFCreateError.
  virtual std::unique_ptr<TemporaryFile> CreateTemporaryFile() = 0;

  // The content of a small private file the program wrote itself (a token
  // cache); nullopt when there is none, or it is a symbolic link, not a
  // regular file, larger than `max_size` or unreadable. Never throws.
  virtual std::optional<std::string> ReadPrivateFile(const std::string& path,
                                                     size_t max_size) = 0;

  // Waits up to `timeout_ms` for the exclusive lock named by `path`, which
  // runs of this program take so that they never do one thing at the same
  // time (refresh a token). The name is created when missing (with the mode
  // and group RewriteFile gives a new file, never through a link) and stays.
  // A lock file that another process holds open, locked or (on Windows)
  // without sharing, is waited for alike. nullptr when the wait expired;
  // throws EFCreateError when the name cannot be opened or created.
  virtual std::unique_ptr<ExclusiveLock> LockExclusively(const std::string& path,
                                                         int timeout_ms) = 0;

  // The mail queue's files. They are readable by the directory's group, so
  // that a flush under another account of that group can deliver them. Each
  // system defines these once, in its queue_files_*.cc; tests may replace them.

  // A staged file in `directory`, under a name that starts with ".".
  // Throws EFCreateError.
  virtual std::unique_ptr<StagedFile> CreateStagedFile(const std::string& directory);
  // Opens the regular file at `path`, never through a link, and takes its
  // exclusive lock without waiting. nullptr when another process holds the
  // lock, or `path` no longer names the file that was locked (it was
  // removed or replaced meanwhile), or it cannot be opened.
  virtual std::unique_ptr<LockedFile> TryLockFile(const std::string& path);
  // The names in `directory`, without "." and "..", in no particular
  // order; nullopt when it cannot be read.
  virtual std::optional<std::vector<std::string>> ListDirectory(const std::string& directory);
  // Removes the file at `path` durably; false when it could not (a missing
  // file counts as removed).
  virtual bool RemoveFile(const std::string& path);
  // Creates the directory at `path` for its owner and group, unless it
  // exists; false when there is none afterwards.
  virtual bool MakeDirectory(const std::string& path);
};

// The layer of the system the program was built for (platform/os_linux.h
// and platform/os_windows.h hold each layer's parts that its tests use).
std::unique_ptr<Os> NewSystemOs();

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_OS_H_
