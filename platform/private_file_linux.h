// The files the program keeps for itself on Linux (the log, the OAuth token
// cache and its lock file): replaced whole, never through a link, and given
// a mode that keeps them from everyone but those who share their directory.
#ifndef BRINDLEPORT_PLATFORM_PRIVATE_FILE_LINUX_H_
#define BRINDLEPORT_PLATFORM_PRIVATE_FILE_LINUX_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "platform/os.h"

namespace brindleport {

// Owns a descriptor; closing errors after the last write are the caller's
// business, so the destructor ignores them.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes the one it owns and owns `fd` instead.
  void Reset(int fd);
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` (poll's); for descriptors someone
// made non-blocking.
void WaitFor(int fd, short events);

// Writes all of `bytes`; returns 0 or the errno of the failing write.
int WriteAll(int fd, std::string_view bytes);

// The failure for errno `error_number` at `path`, as the OS layer words it.
using CreateErrorFor = std::function<EFCreateError(const std::string& path, int error_number)>;

// Gives the new file open as `fd` in `directory` its mode: 0660 and the
// directory's group where that group may write to the directory and others
// may not (it may replace the file anyway, and a run by root must not shut
// it out), 0600 everywhere else. Returns 0 or errno.
int SetNewFileMode(int fd, const std::string& directory);

// Os::PrepareReplacement for Linux; `durable` also flushes the new content
// to disk before it replaces the old.
std::unique_ptr<FileReplacement> PrepareLinuxReplacement(const std::string& path, bool durable,
                                                         const CreateErrorFor& create_error);

// Os::LockExclusively for Linux: the lock file is created with
// SetNewFileMode's mode when missing, never through a link.
std::unique_ptr<ExclusiveLock> LockLinuxFile(const std::string& path, int timeout_ms,
                                             const CreateErrorFor& create_error);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_PRIVATE_FILE_LINUX_H_
