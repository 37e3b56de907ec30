#include "platform/private_file_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace brindleport {
namespace {

// A directory that takes no new file; an existing file may still be
// writable.
bool IsRefusal(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == EROFS;
}

// Flushes `fd`'s data; 0 or errno. Some file systems (a pipe's, /proc)
// cannot, which is no failure of the write.
int Flush(int fd) {
  if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

// The directory part of `path` with its "/", empty for a bare name.
std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Either a new file beside the old one, renamed over it on Commit, or, where
// the directory takes no new file, the old file itself, opened and locked
// from the start, rewritten where it is.
class LinuxFileReplacement : public FileReplacement {
 public:
  LinuxFileReplacement(std::string path, std::string temporary, int fd, bool durable,
                       CreateErrorFor create_error)
      : path_(std::move(path)),
        temporary_(std::move(temporary)),
        fd_(fd),
        durable_(durable),
        create_error_(std::move(create_error)) {}

  ~LinuxFileReplacement() override {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  void Commit(std::string_view bytes) override {
    if (temporary_.empty()) {
      WriteInPlace(bytes);
      return;
    }
    if (WriteAll(fd_.get(), bytes) != 0 || (durable_ && Flush(fd_.get()) != 0) ||
        (::close(fd_.Release()) != 0 && errno != EINTR)) {
      throw EWriteError(kWriteErrorMessage);
    }
    if (::rename(temporary_.c_str(), path_.c_str()) == 0) {
      temporary_.clear();
      if (durable_) FlushDirectory();
      return;
    }
    const int error = errno;
    // A sticky directory lets only the owner replace a file; another user
    // who may write it rewrites it where it is.
    if (IsRefusal(error)) {
      Descriptor old(OpenInPlace(path_));
      if (old.get() >= 0) {
        fd_.Reset(old.Release());
        WriteInPlace(bytes);
        return;
      }
    }
    // The rename's refusal says more than "no such file" or a link.
    throw create_error_(path_, error);
  }

  // The old file, not through a link, locked against other writers in place;
  // -1 with errno when it cannot be.
  static int OpenInPlace(const std::string& path) {
    // O_NONBLOCK: opening a FIFO planted there must not wait for a reader.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return -1;
    if (!S_ISREG(info.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return -1;
    }
    return fd.Release();
  }

 private:
  // The lock is held from the truncation to the last byte, so that writers
  // who also take it never mix their contents; closing releases it.
  void WriteInPlace(std::string_view bytes) {
    if (::ftruncate(fd_.get(), 0) != 0) throw create_error_(path_, errno);
    if (WriteAll(fd_.get(), bytes) != 0 || (durable_ && Flush(fd_.get()) != 0) ||
        (::close(fd_.Release()) != 0 && errno != EINTR)) {
      throw EWriteError(kWriteErrorMessage);
    }
  }

  // The rename itself on disk: without it a crash could bring the old
  // content back.
  void FlushDirectory() {
    const std::string directory = DirectoryPart(path_);
    Descriptor fd(::open(directory.empty() ? "." : directory.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
  }

  std::string path_;
  std::string temporary_;  // empty: in place, or renamed
  Descriptor fd_;
  bool durable_;
  CreateErrorFor create_error_;
};

class LinuxLock : public ExclusiveLock {
 public:
  explicit LinuxLock(int fd) : fd_(fd) {}  // closing releases the lock

 private:
  Descriptor fd_;
};

// Tries for the lock until `timeout_ms` has passed; false when it has.
bool TakeLockWithin(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    // flock has no time limit of its own; a short sleep costs nothing here,
    // since the holder is waiting for a network answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A descriptor on the lock file, -1 with errno.
int OpenLockFile(const std::string& path) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A file another run removes in between is made again.
  for (int attempt = 0;; ++attempt) {
    Descriptor created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600));
    if (created.get() >= 0) {
      SetNewFileMode(created.get(), DirectoryPart(path));
      return created.Release();
    }
    if (errno != EEXIST) return -1;
    const int fd = ::open(path.c_str(), O_RDWR | kFlags);
    if (fd >= 0) {
      Descriptor opened(fd);
      struct stat info;
      if (::fstat(fd, &info) != 0) return -1;
      if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
      }
      return opened.Release();
    }
    if (errno != ENOENT || attempt == 3) return -1;
  }
}

}  // namespace

Descriptor::~Descriptor() { Reset(-1); }

void Descriptor::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void WaitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(fd, POLLOUT);
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int SetNewFileMode(int fd, const std::string& directory) {
  mode_t mode = 0600;
  struct stat folder;
  struct stat file;
  // Only where others may not write: in a world-writable directory (/tmp)
  // the owner's group is no one's choice.
  if (::stat(directory.empty() ? "." : directory.c_str(), &folder) == 0 &&
      (folder.st_mode & S_IWGRP) != 0 && (folder.st_mode & S_IWOTH) == 0 &&
      ::fstat(fd, &file) == 0 &&
      // A set-group-ID directory has given it already; root and the group's
      // members can give it themselves.
      (file.st_gid == folder.st_gid || ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid) == 0)) {
    mode = 0660;
  }
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

std::unique_ptr<FileReplacement> PrepareLinuxReplacement(const std::string& path, bool durable,
                                                         const CreateErrorFor& create_error) {
  // rename() cannot put a file in a directory's place.
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) throw create_error(path, EISDIR);
  std::string temporary = DirectoryPart(path) + "." + path.substr(DirectoryPart(path).size()) +
                          ".XXXXXX";
  // O_CREAT | O_EXCL underneath: never opens what someone planted.
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() >= 0) {
    const int error = SetNewFileMode(fd.get(), DirectoryPart(path));
    if (error == 0) {
      return std::make_unique<LinuxFileReplacement>(path, std::move(temporary), fd.Release(),
                                                    durable, create_error);
    }
    ::unlink(temporary.c_str());
    throw create_error(path, error);
  }
  const int error = errno;
  if (IsRefusal(error)) {
    const int old = LinuxFileReplacement::OpenInPlace(path);
    if (old >= 0) {
      return std::make_unique<LinuxFileReplacement>(path, std::string(), old, durable,
                                                    create_error);
    }
  }
  // The directory's refusal says more than "no such file" or a link.
  throw create_error(path, error);
}

std::unique_ptr<ExclusiveLock> LockLinuxFile(const std::string& path, int timeout_ms,
                                             const CreateErrorFor& create_error) {
  Descriptor fd(OpenLockFile(path));
  if (fd.get() < 0) throw create_error(path, errno);
  if (!TakeLockWithin(fd.get(), timeout_ms)) return nullptr;
  return std::make_unique<LinuxLock>(fd.Release());
}

}  // namespace brindleport
