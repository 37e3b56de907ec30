// Windows: queue files are written under a temporary name, flushed with
// FlushFileBuffers and renamed into place by MoveFileEx with write-through.
// An entry's lock is LockFileEx on a handle that lets others read, rename
// and delete but not write; the system releases it when its holder dies.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "base/exception.h"
#include "platform/queue_files.h"
#include "platform/text_windows.h"

namespace brindleport {
namespace {

std::string Reason(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
  return Narrow(CP_UTF8, text);
}

EFCreateError CreateError(const std::string& path, DWORD error) {
  return EFCreateError("ファイル \"" + path + "\" を作成できません。" + Reason(error));
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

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

class WindowsLockedFile : public LockedFile {
 public:
  explicit WindowsLockedFile(HANDLE handle) : handle_(handle) {}
  ~WindowsLockedFile() override { CloseHandle(handle_); }  // releases the lock

  size_t ReadAt(uint64_t offset, char* buffer, size_t size) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (ReadFile(handle_, buffer, chunk, &count, &at)) return count;
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw EInOutError(error == ERROR_ACCESS_DENIED ? 5 : static_cast<int>(error));
  }

 private:
  HANDLE handle_;
};

std::string RandomSuffix() {
  std::random_device random;
  const uint32_t value = random();
  char text[9];
  for (int i = 7; i >= 0; --i) text[7 - i] = "0123456789abcdef"[(value >> (i * 4)) & 0xF];
  text[8] = '\0';
  return text;
}

}  // namespace

std::unique_ptr<StagedFile> CreateQueueStagedFile(const std::string& directory) {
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

std::unique_ptr<LockedFile> TryLockQueueFile(const std::string& path) {
  const std::wstring name = Widen(path);
  // Others may read, rename and delete it while it is held (the holder
  // itself removes or replaces it by name), but never write to it.
  const HANDLE handle =
      CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto file = std::make_unique<WindowsLockedFile>(handle);
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole)) {
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION held;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &held) ||
      (held.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return nullptr;
  }
  // Another process may have delivered and removed it, or replaced it,
  // between our open and our lock: the name must still lead to this file.
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending) {
    return nullptr;
  }
  const HANDLE again = CreateFileW(name.c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (again == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION named;
  const bool same = GetFileInformationByHandle(again, &named) && SameFile(held, named);
  CloseHandle(again);
  if (!same) return nullptr;
  return file;
}

std::optional<std::vector<std::string>> ListQueueDirectory(const std::string& directory) {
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

bool RemoveQueueFile(const std::string& path) {
  if (DeleteFileW(Widen(path).c_str())) return true;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool MakeQueueDirectory(const std::string& path) {
  // The folder's rights pass on to it, as to the queue's files.
  if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return true;
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace brindleport
