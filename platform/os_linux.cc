// Linux implementation of the driver-facing OS layer.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "base/text.h"
#include "platform/os.h"
#include "platform/os_linux.h"
#include "platform/private_file_linux.h"

namespace brindleport {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The system error numbers that have an I/O error code of their own.
std::optional<int> MappedInOutErrorCode(int error_number) {
  switch (error_number) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS: return 5;
    case EBADF: return 6;
    case ENOSPC:
    case EDQUOT: return 101;
    case EPIPE: return 232;
    default: return std::nullopt;
  }
}

std::string SystemMessage(int error_number) {
  char buffer[256];
  // The GNU form returns either `buffer` or a static text.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text;
}

// The system's message text in UTF-8, without trailing blanks, controls and ".".
std::string SystemReason(Os& os, int error_number) {
  std::string reason = os.DecodeLocaleText(SystemMessage(error_number));
  while (!reason.empty() &&
         (static_cast<unsigned char>(reason.back()) <= 0x20 || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

bool IsUtf8Charset(std::string_view name) {
  // The C/POSIX locale reports plain ASCII; we treat it as UTF-8.
  for (std::string_view utf8 : {"UTF-8", "UTF8", "ANSI_X3.4-1968", "ASCII", "US-ASCII", ""}) {
    if (EqualsIgnoringAsciiCase(name, utf8)) return true;
  }
  return false;
}

// Valid UTF-8 stays; every invalid byte becomes U+FFFD.
std::string SanitizeUtf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  if (pos == bytes.size()) return std::string(bytes);
  std::string text(bytes.substr(0, pos));
  while (pos < bytes.size()) AppendUtf8(NextCodePoint(bytes, &pos), &text);
  return text;
}

// Converts with iconv; `on_invalid` is called at a sequence the target cannot
// take or the source does not form, and returns how many input bytes to skip.
template <typename OnInvalid>
std::string Convert(std::string_view input, const char* to, const char* from,
                    OnInvalid on_invalid) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(input);
  std::string output;
  output.reserve(input.size() + 16);
  char chunk[4096];
  char* in = const_cast<char*>(input.data());
  size_t in_left = input.size();
  while (in_left > 0) {
    char* out = chunk;
    size_t out_left = sizeof chunk;
    const size_t rc = ::iconv(cd, &in, &in_left, &out, &out_left);
    const int error = rc == static_cast<size_t>(-1) ? errno : 0;
    output.append(chunk, sizeof chunk - out_left);
    if (error == EILSEQ || error == EINVAL) {
      const size_t skip = std::min(in_left, on_invalid(std::string_view(in, in_left), &output));
      in += skip;
      in_left -= skip;
    } else if (error != 0 && error != E2BIG) {
      break;
    }
  }
  // Ends a stateful encoding's shift sequence.
  char* out = chunk;
  size_t out_left = sizeof chunk;
  ::iconv(cd, nullptr, nullptr, &out, &out_left);
  output.append(chunk, sizeof chunk - out_left);
  ::iconv_close(cd);
  return output;
}

class StandardInputSource : public ByteSource {
 public:
  explicit StandardInputSource(bool closed) : closed_(closed) {}

  size_t Read(char* buffer, size_t size) override {
    if (closed_) throw EInOutError(6);
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(STDIN_FILENO, POLLIN);
        continue;
      }
      // A writer that closed its end of a pipe has simply finished.
      if (errno == EPIPE) return 0;
      throw InOutErrorFromErrno(errno);
    }
  }

 private:
  bool closed_;
};

class LinuxTemporaryFile : public TemporaryFile {
 public:
  explicit LinuxTemporaryFile(int fd) : fd_(fd) {}

  void Append(std::string_view bytes) override {
    if (WriteAll(fd_.get(), bytes) != 0) throw EWriteError(kWriteErrorMessage);
  }

  size_t ReadAt(uint64_t offset, char* buffer, size_t size) const override {
    while (true) {
      const ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw InOutErrorFromErrno(errno);
    }
  }

 private:
  Descriptor fd_;
};

class LinuxOs : public Os {
 public:
  explicit LinuxOs(std::string charset) {
    if (charset.empty()) {
      // Only the two categories the program uses: the character set, and the
      // language of system messages. Loading all of them costs start-up time.
      std::setlocale(LC_CTYPE, "");
      std::setlocale(LC_MESSAGES, "");
      charset = ::nl_langinfo(CODESET);
    }
    utf8_ = IsUtf8Charset(charset);
    charset_ = charset;
    ::signal(SIGPIPE, SIG_IGN);
    kinds_[0] = ProbeStandardHandle(STDIN_FILENO);
    kinds_[1] = ProbeStandardHandle(STDOUT_FILENO);
    kinds_[2] = ProbeStandardHandle(STDERR_FILENO);
    stdin_ = std::make_unique<StandardInputSource>(kinds_[0] == StreamKind::kNone);
  }

  std::string ExecutablePath() override {
    std::string path(256, '\0');
    while (true) {
      const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
      if (n < 0) throw InOutErrorFromErrno(errno);
      if (static_cast<size_t>(n) < path.size()) {
        path.resize(static_cast<size_t>(n));
        return path;
      }
      path.resize(path.size() * 2);
    }
  }

  bool SettingsFileExists(const std::string& path) override {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return !S_ISDIR(info.st_mode);
    // Missing names, dangling links and bad names are absent. Any other
    // failure (a directory we may not search) falls back to the entry itself.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) {
      return false;
    }
    return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
  }

  ByteSource& StandardInput() override { return *stdin_; }

  StreamKind StandardInputKind() override { return kinds_[0]; }

  StreamKind StandardOutputKind() override { return kinds_[1]; }

  void WriteStandardOutput(std::string_view bytes) override {
    if (kinds_[1] == StreamKind::kNone) throw EInOutError(105);
    const int error = WriteAll(STDOUT_FILENO, bytes);
    if (error != 0) throw InOutErrorFromErrno(error);
  }

  void WriteStandardError(std::string_view bytes) noexcept override {
    if (kinds_[2] != StreamKind::kNone) WriteAll(STDERR_FILENO, bytes);
  }

  void RewriteFile(const std::string& path, std::string_view bytes) override {
    PrepareLinuxReplacement(path, false, CreateErrors())->Commit(bytes);
  }

  std::unique_ptr<FileReplacement> PrepareReplacement(const std::string& path) override {
    return PrepareLinuxReplacement(path, true, CreateErrors());
  }

  std::string EncodeLocaleText(std::string_view utf8) override {
    if (utf8_) return std::string(utf8);
    return Convert(utf8, charset_.c_str(), "UTF-8", [](std::string_view rest, std::string* out) {
      size_t pos = 0;
      NextCodePoint(rest, &pos);
      out->push_back('?');
      return pos;
    });
  }

  std::string DecodeLocaleText(std::string_view bytes) override {
    if (utf8_) return SanitizeUtf8(bytes);
    return Convert(bytes, "UTF-8", charset_.c_str(), [](std::string_view, std::string* out) {
      AppendUtf8(kReplacement, out);
      return size_t{1};
    });
  }

  std::unique_ptr<TemporaryFile> CreateTemporaryFile() override {
    const char* env = std::getenv("TMPDIR");
    std::string directory = env != nullptr && *env != '\0' ? env : "/tmp";
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Not every file system knows O_TMPFILE: make a name and drop it at once.
      std::string name = directory + "/brindleport-XXXXXX";
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) throw CreateError(*this, name, errno);
      ::unlink(name.c_str());
    }
    return std::make_unique<LinuxTemporaryFile>(fd);
  }

  std::optional<std::string> ReadPrivateFile(const std::string& path, size_t max_size) override {
    // O_NOFOLLOW: a link planted in its place is never read as ours.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > max_size) {
      return std::nullopt;
    }
    std::string content(max_size + 1, '\0');
    size_t size = 0;
    while (size < content.size()) {
      const ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      size += static_cast<size_t>(n);
    }
    if (size > max_size) return std::nullopt;
    content.resize(size);
    return content;
  }

  std::unique_ptr<ExclusiveLock> LockExclusively(const std::string& path, int timeout_ms) override {
    return LockLinuxFile(path, timeout_ms, CreateErrors());
  }

 private:
  static StreamKind ProbeStandardHandle(int fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      // Keep the number taken so a file opened later cannot land on it.
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
      return StreamKind::kNone;
    }
    return ::isatty(fd) ? StreamKind::kTerminal : StreamKind::kPipeOrFile;
  }

  CreateErrorFor CreateErrors() {
    return [this](const std::string& path, int error_number) {
      return CreateError(*this, path, error_number);
    };
  }

  EIdSettingsFileError SettingsFileError(const std::string& path, const std::string& reason) {
    return EIdSettingsFileError("設定ファイル \"" + DecodeLocaleText(path) + "\" を読み込めません。" +
                                reason);
  }

  // A name that is no file counts as a missing settings file.
  static bool CountsAsMissing(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR || error_number == ENAMETOOLONG ||
           error_number == ELOOP;
  }

  // Throws unless `info` is a regular file small enough to read.
  void CheckSettingsFile(const std::string& path, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) throw SettingsFileError(path, "通常のファイルではありません");
    if (static_cast<uint64_t>(info.st_size) > kMaxSettingsFileSize) {
      throw SettingsFileError(path, "1 MiB を超えています");
    }
  }

  // nullopt when the file counts as missing. The kind is checked before
  // opening, so a FIFO or a device is never opened, and again on the open
  // descriptor, in case the name was swapped in between.
  std::optional<std::string> ReadSettingsFile(const std::string& path) override {
    std::string content;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      if (CountsAsMissing(errno)) return std::nullopt;
      throw SettingsFileError(path, SystemReason(*this, errno));
    }
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    CheckSettingsFile(path, info);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (CountsAsMissing(errno)) return std::nullopt;
      throw SettingsFileError(path, SystemReason(*this, errno));
    }
    if (::fstat(fd.get(), &info) != 0) throw SettingsFileError(path, SystemReason(*this, errno));
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    CheckSettingsFile(path, info);
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n == 0) return content;
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SettingsFileError(path, SystemReason(*this, errno));
      }
      // A file that grows while it is read is held to the same limit.
      if (content.size() + static_cast<size_t>(n) > kMaxSettingsFileSize) {
        throw SettingsFileError(path, "1 MiB を超えています");
      }
      content.append(buffer, static_cast<size_t>(n));
    }
  }

  bool utf8_ = true;
  std::string charset_;
  StreamKind kinds_[3];
  std::unique_ptr<StandardInputSource> stdin_;
};

}  // namespace

std::unique_ptr<Os> NewLinuxOs(std::string charset) {
  return std::make_unique<LinuxOs>(std::move(charset));
}

std::unique_ptr<Os> NewSystemOs() { return NewLinuxOs(); }

int InOutErrorCode(int error_number) {
  return MappedInOutErrorCode(error_number).value_or(error_number);
}

EFCreateError CreateError(Os& os, const std::string& path, int error_number) {
  return EFCreateError(
      FileCreateErrorMessage(os.DecodeLocaleText(path), SystemReason(os, error_number)));
}

EInOutError InOutErrorFromErrno(int error_number) {
  if (const std::optional<int> code = MappedInOutErrorCode(error_number)) return EInOutError(*code);
  return EInOutError(error_number, "I/O エラー " + std::to_string(error_number));
}

}  // namespace brindleport
