// Windows: queue files are written under a temporary name, flushed with
// FlushFileBuffers and renamed into place by MoveFileEx with write-through.
// An entry's lock is LockFileEx on its lock file ".lock-<id>" beside it,
// which the system releases when its holder dies; the lock file goes with
// the entry.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "base/exception.h"
#include "platform/os.h"
#include "platform/os_windows.h"
#include "platform/text_windows.h"

namespace brindleport {
namespace {

class WindowsStagedFile : public StagedFile {
 public:
  WindowsStagedFile(HANDLE handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}
  ~WindowsStagedFile() override {
    CloseHandle(handle_);
    if (!committed_) DeleteFileW(Widen(path_).c_str());
  }

  void Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr) || written == 0) {
        throw EWriteError(kWriteErrorMessage);
      }
      bytes.remove_prefix(written);
    }
  }

  void Commit(const std::string& path, bool replace) override {
    if (!FlushFileBuffers(handle_)) throw EWriteError(kWriteErrorMessage);
    // The handle stays open (it shares deletion, so the rename is allowed):
    // until it closes, no flush takes the new file for a crashed run's
    // leftover.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(Widen(path_).c_str(), Widen(path).c_str(), flags)) {
      throw CreateError(path, GetLastError());
    }
    committed_ = true;
  }

 private:
  HANDLE handle_;
  std::string path_;
  bool committed_ = false;
};

// An entry read under the lock of its lock file. The lock is kept apart
// from the entry because Windows renames nothing over an open file: the
// flush closes the entry to replace it and still holds the lock.
class WindowsLockedFile : public LockedFile {
 public:
  WindowsLockedFile(HANDLE file, HANDLE lock, std::wstring path, std::wstring lock_path)
      : file_(file), lock_(lock), path_(std::move(path)), lock_path_(std::move(lock_path)) {}
  ~WindowsLockedFile() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (lock_ == INVALID_HANDLE_VALUE) return;
    // Once the entry is gone its lock file goes too, still locked: whoever
    // opened it meanwhile finds no entry behind it.
    if (GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      DeleteFileW(lock_path_.c_str());
    }
    CloseHandle(lock_);  // releases the lock
  }

  size_t ReadAt(uint64_t offset, char* buffer, size_t size) override {
    if (file_ == INVALID_HANDLE_VALUE) throw EInOutError(6);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (ReadFile(file_, buffer, chunk, &count, &at)) return count;
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw EInOutError(error == ERROR_ACCESS_DENIED ? 5 : static_cast<int>(error));
  }

  void PrepareForReplacement() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE file_;
  HANDLE lock_;  // INVALID_HANDLE_VALUE for a staged file, held by its own open
  std::wstring path_;
  std::wstring lock_path_;
};

// A regular file on a disk, not a directory or a link of any kind.
bool IsPlainFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

HANDLE OpenForReading(const std::wstring& path, DWORD sharing) {
  return CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string RandomSuffix() {
  std::random_device random;
  const uint32_t value = random();
  char text[9];
  for (int i = 7; i >= 0; --i) text[7 - i] = "0123456789abcdef"[(value >> (i * 4)) & 0xF];
  text[8] = '\0';
  return text;
}

}  // namespace

std::unique_ptr<StagedFile> Os::CreateStagedFile(const std::string& directory) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = directory + ".staged-" + RandomSuffix();
    // No read or write sharing: a flush clearing crashed runs' leftovers
    // cannot open it while it is written. Delete sharing lets it be renamed.
    const HANDLE handle =
        CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::make_unique<WindowsStagedFile>(handle, path);
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS || attempt == 10) throw CreateError(path, error);
  }
}

std::unique_ptr<LockedFile> Os::TryLockFile(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(directory.size());
  const std::wstring wide_path = Widen(path);
  if (name.rfind('.', 0) == 0) {
    // A staged file: its live writer holds it without sharing, so opening
    // it at all means its writer is gone.
    const HANDLE file = OpenForReading(wide_path, FILE_SHARE_DELETE);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    auto locked = std::make_unique<WindowsLockedFile>(file, INVALID_HANDLE_VALUE, wide_path,
                                                      std::wstring());
    if (!IsPlainFile(file)) return nullptr;
    return locked;
  }
  // The lock file of an entry is shared in every way, so that it can be
  // deleted while others hold it open; the system releases its lock when
  // the holder dies.
  const std::wstring lock_path = Widen(directory + ".lock-" + name);
  const HANDLE lock =
      CreateFileW(lock_path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (lock == INVALID_HANDLE_VALUE) return nullptr;
  OVERLAPPED whole{};
  if (!IsPlainFile(lock) || !LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                                        0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(lock);
    return nullptr;
  }
  // Others may read, rename and delete it while it is held; only the lock's
  // holder does, and nobody writes to it.
  const HANDLE file = OpenForReading(wide_path, FILE_SHARE_READ | FILE_SHARE_DELETE);
  auto locked = std::make_unique<WindowsLockedFile>(file, lock, wide_path, lock_path);
  if (file == INVALID_HANDLE_VALUE || !IsPlainFile(file)) return nullptr;
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending) {
    return nullptr;
  }
  return locked;
}

std::optional<std::vector<std::string>> Os::ListDirectory(const std::string& directory) {
  std::string pattern = directory;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(Widen(pattern + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    const std::string name = Narrow(CP_UTF8, found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  if (!complete) return std::nullopt;
  return names;
}

bool Os::RemoveFile(const std::string& path) {
  if (DeleteFileW(Widen(path).c_str())) return true;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool Os::MakeDirectory(const std::string& path) {
  // The folder's rights pass on to it, as to the queue's files.
  if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return true;
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace brindleport
