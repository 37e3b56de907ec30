// Linux: queue files are written under a temporary name, fsync'd, renamed
// into place and their directory fsync'd; an entry's lock is flock(2) on the
// entry itself, which the kernel releases when its holder dies.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/exception.h"
#include "platform/os.h"
#include "platform/os_linux.h"

namespace brindleport {
namespace {

// Group-readable: the flush may run under another account of the group.
constexpr mode_t kEntryMode = 0640;

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// A new name, or a removed one, survives a crash only once its directory is
// on disk too.
bool SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class LinuxStagedFile : public StagedFile {
 public:
  LinuxStagedFile(Os& os, int fd, std::string path) : os_(os), fd_(fd), path_(std::move(path)) {}
  ~LinuxStagedFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  void Append(std::string_view bytes) override {
    if (!WriteAll(fd_, bytes)) throw EWriteError(kWriteErrorMessage);
  }

  void Commit(const std::string& path, bool replace) override {
    if (::fsync(fd_) != 0) throw EWriteError(kWriteErrorMessage);
    int renamed = 0;
    if (replace) {
      renamed = ::rename(path_.c_str(), path.c_str());
    } else {
      // A hard link never replaces; the temporary name goes afterwards.
      renamed = ::link(path_.c_str(), path.c_str());
      if (renamed == 0) ::unlink(path_.c_str());
    }
    if (renamed != 0) throw CreateError(os_, path, errno);
    committed_ = true;
    if (!SyncDirectory(DirectoryPart(path))) throw EWriteError(kWriteErrorMessage);
  }

 private:
  Os& os_;
  int fd_;
  std::string path_;
  bool committed_ = false;
};

class LinuxLockedFile : public LockedFile {
 public:
  explicit LinuxLockedFile(int fd) : fd_(fd) {}
  ~LinuxLockedFile() override { ::close(fd_); }  // releases the lock

  size_t ReadAt(uint64_t offset, char* buffer, size_t size) override {
    while (true) {
      const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw InOutErrorFromErrno(errno);
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<StagedFile> Os::CreateStagedFile(const std::string& directory) {
  std::string path = directory + ".staged-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) throw CreateError(*this, path, errno);
  auto file = std::make_unique<LinuxStagedFile>(*this, fd, path);
  // Locked while it is written, so that a flush clearing the leftovers of
  // crashed runs leaves it alone.
  if (::fchmod(fd, kEntryMode) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    throw CreateError(*this, path, errno);
  }
  return file;
}

std::unique_ptr<LockedFile> Os::TryLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<LinuxLockedFile>(fd);
  struct stat held;
  struct stat named;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
    return nullptr;
  }
  // Another process may have delivered and removed it, or replaced it,
  // between our open and our lock.
  if (::lstat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev) {
    return nullptr;
  }
  return file;
}

std::optional<std::vector<std::string>> Os::ListDirectory(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  if (!complete) return std::nullopt;
  return names;
}

bool Os::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  return SyncDirectory(DirectoryPart(path));
}

bool Os::MakeDirectory(const std::string& path) {
  struct stat info;
  if (::mkdir(path.c_str(), 0770) != 0) {
    return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  // The group comes from the queue directory (set-group-ID); the group may
  // write whatever the umask, and the set-group-ID bit stays.
  if (::stat(path.c_str(), &info) == 0) ::chmod(path.c_str(), (info.st_mode & 07777) | 0770);
  return SyncDirectory(DirectoryPart(path));
}

}  // namespace brindleport
