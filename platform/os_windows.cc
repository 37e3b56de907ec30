// Windows implementation of the driver-facing OS layer. Paths are UTF-8 in
// the program and UTF-16 at every Windows call; standard handles are used
// directly as byte streams, never through the C runtime's text mode.
#include <windows.h>

#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "platform/os.h"
#include "platform/os_windows.h"
#include "platform/text_windows.h"

namespace brindleport {
namespace {

constexpr UINT kUtf8CodePage = 65001;

EInOutError InOutError(DWORD error) {
  const int code = InOutErrorCodeFromWindows(error);
  return EInOutError(code);
}

// Owns a file handle.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Closes the one it owns and owns `handle` instead.
  void Reset(HANDLE handle) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  // Closes now; false when the system reports a failure (a delayed write).
  bool Close() {
    const bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

// Writes all of `bytes`; returns 0 or the error of the failing write.
DWORD WriteAll(HANDLE handle, std::string_view bytes, const OVERLAPPED* at = nullptr) {
  uint64_t offset = 0;
  if (at != nullptr) offset = (uint64_t{at->OffsetHigh} << 32) | at->Offset;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!WriteFile(handle, bytes.data(), chunk, &written, at != nullptr ? &position : nullptr)) {
      return GetLastError();
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
    offset += written;
  }
  return 0;
}

StreamKind KindOf(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return StreamKind::kNone;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) return StreamKind::kTerminal;
  // A handle value that names nothing (a process started without one).
  SetLastError(NO_ERROR);
  if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return StreamKind::kNone;
  }
  return StreamKind::kPipeOrFile;
}

class StandardInputSource : public ByteSource {
 public:
  StandardInputSource(HANDLE handle, bool missing) : handle_(handle), missing_(missing) {}

  size_t Read(char* buffer, size_t size) override {
    if (missing_) throw EInOutError(ERROR_INVALID_HANDLE);
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (ReadFile(handle_, buffer, chunk, &count, nullptr)) return count;
    const DWORD error = GetLastError();
    // A writer that closed its end of a pipe has simply finished.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    throw InOutError(error);
  }

 private:
  HANDLE handle_;
  bool missing_;
};

class WindowsTemporaryFile : public TemporaryFile {
 public:
  explicit WindowsTemporaryFile(HANDLE handle) : handle_(handle) {}

  void Append(std::string_view bytes) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size_);
    at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
    if (WriteAll(handle_.get(), bytes, &at) != 0) throw EWriteError(kWriteErrorMessage);
    size_ += bytes.size();
  }

  size_t ReadAt(uint64_t offset, char* buffer, size_t size) const override {
    if (offset >= size_) return 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (ReadFile(handle_.get(), buffer, chunk, &count, &at)) return count;
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw InOutError(error);
  }

 private:
  Handle handle_;
  uint64_t size_ = 0;
};


// Security attributes that give a new file to the running account alone
// (and the system), whatever the folder would pass on: the token cache and
// the log hold nothing another account should read.
class PrivateFileSecurity {
 public:
  PrivateFileSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    wchar_t* sid_text = nullptr;
    if (size != 0 &&
        GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                               &sid_text)) {
      // Protected: nothing inherited from the folder.
      const std::wstring sddl =
          std::wstring(L"D:P(A;;FA;;;") + sid_text + L")(A;;FA;;;SY)";
      LocalFree(sid_text);
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor_, nullptr)) {
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
      }
    }
    CloseHandle(token);
  }
  ~PrivateFileSecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  PrivateFileSecurity(const PrivateFileSecurity&) = delete;
  PrivateFileSecurity& operator=(const PrivateFileSecurity&) = delete;

  // Null (the folder's inherited rights) when the account could not be read.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Whether an open handle is a plain file on disk: no folder, no reparse
// point (a link or junction opened as itself), no pipe or device.
bool IsRegularFile(HANDLE handle, uint64_t* size) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return true;
}

class WindowsLock : public ExclusiveLock {
 public:
  explicit WindowsLock(HANDLE handle) : handle_(handle) {}
  // Closing the handle releases the lock.

 private:
  Handle handle_;
};

// Sharing for the log: another run may read, write, rename or delete it at
// any moment, and a run replacing it must never be refused because this one
// holds it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsSharingFailure(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// MoveFileExW refuses while another process holds the file open without
// delete sharing (an editor, a virus scanner): a brief retry rides that out.
bool ReplaceWithRetry(const std::wstring& from, const std::wstring& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    if (!IsSharingFailure(GetLastError()) || attempt == 10) return false;
    Sleep(20);
  }
}

// Rewrites the open file `file` (`path`) from its start under a whole-file
// lock, so that two runs rewriting in place do not mix lines; `flush` also
// puts it on disk.
void WriteInPlace(const std::string& path, Handle& file, std::string_view bytes, bool flush) {
  OVERLAPPED whole{};
  LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  LARGE_INTEGER zero{};
  const bool truncated =
      SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
  DWORD error = truncated ? WriteAll(file.get(), bytes) : GetLastError();
  if (truncated && error == 0 && flush && !FlushFileBuffers(file.get())) error = GetLastError();
  UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &whole);
  if (!truncated) throw CreateError(path, error);
  if (error != 0 || !file.Close()) throw EWriteError(kWriteErrorMessage);
}

// The existing file at `name` opened for an in-place rewrite: never through
// a link (the file is replaced, not whatever it points at), nor into a
// folder, which no wait would make writable.
HANDLE OpenForRewrite(const std::string& path, const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    throw CreateError(path, ERROR_ACCESS_DENIED);
  }
  for (int attempt = 0;; ++attempt) {
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD error = GetLastError();
    if (!IsSharingFailure(error) || attempt == 40) throw CreateError(path, error);
    Sleep(25);
  }
}

void RewriteInPlace(const std::string& path, const std::wstring& name, std::string_view bytes) {
  Handle file(OpenForRewrite(path, name));
  WriteInPlace(path, file, bytes, false);
}

// Opens `name`, waiting out for a second another process's handle that
// shares too little (a virus scanner, a backup). INVALID_HANDLE_VALUE with
// the last error set when it still fails.
HANDLE OpenSharingRetried(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags) {
  for (int attempt = 0;; ++attempt) {
    const HANDLE handle =
        CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION || attempt == 40) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    Sleep(25);
  }
}

// A name beside `name` for its replacement, unique to this run.
std::wstring TemporaryNameFor(const std::wstring& name) {
  wchar_t suffix[40];
  std::swprintf(suffix, 40, L".%lu.%llu.tmp", GetCurrentProcessId(),
                static_cast<unsigned long long>(GetTickCount64()));
  return name + suffix;
}

// Either a new file beside the old one, which replaces it on Commit, or,
// where the folder takes no new file, the old file itself, opened from the
// start and rewritten where it is. `hold_` keeps the old file open until
// then, so that no other process can open it without sharing its deletion.
class WindowsFileReplacement : public FileReplacement {
 public:
  WindowsFileReplacement(std::string path, std::wstring temporary, HANDLE file, HANDLE hold)
      : path_(std::move(path)), temporary_(std::move(temporary)), file_(file), hold_(hold) {}

  ~WindowsFileReplacement() override {
    if (file_.valid()) file_.Close();
    if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  }

  void Commit(std::string_view bytes) override {
    if (temporary_.empty()) {
      WriteInPlace(path_, file_, bytes, true);
      return;
    }
    const DWORD error = WriteAll(file_.get(), bytes);
    const bool flushed = error == 0 && FlushFileBuffers(file_.get());
    const bool closed = file_.Close();
    if (error != 0 || !flushed || !closed) throw EWriteError(kWriteErrorMessage);
    // Its own handle must not stand in the way.
    if (hold_.valid()) hold_.Close();
    const std::wstring name = Widen(path_);
    if (ReplaceWithRetry(temporary_, name)) {
      temporary_.clear();
      return;
    }
    const DWORD replace_error = GetLastError();
    if (!IsSharingFailure(replace_error)) throw CreateError(path_, replace_error);
    RewriteInPlace(path_, name, bytes);
  }

 private:
  std::string path_;
  std::wstring temporary_;  // empty: in place, or moved into place
  Handle file_;
  Handle hold_;
};

class WindowsOs : public Os {
 public:
  WindowsOs() {
    // The C runtime's descriptors too, so that nothing translates line ends.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // No "insert a disk" or similar dialogs in a program without a user.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    handles_[0] = GetStdHandle(STD_INPUT_HANDLE);
    handles_[1] = GetStdHandle(STD_OUTPUT_HANDLE);
    handles_[2] = GetStdHandle(STD_ERROR_HANDLE);
    for (int i = 0; i < 3; ++i) kinds_[i] = KindOf(handles_[i]);
    stdin_code_page_ = kinds_[0] == StreamKind::kTerminal ? GetConsoleCP() : GetACP();
    stdin_ = std::make_unique<StandardInputSource>(handles_[0], kinds_[0] == StreamKind::kNone);
  }

  std::string ExecutablePath() override {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) throw InOutError(GetLastError());
      if (n < path.size()) {
        path.resize(n);
        return Narrow(CP_UTF8, path);
      }
      path.resize(path.size() * 2);
    }
  }

  bool SettingsFileExists(const std::string& path) override {
    const std::wstring name = Widen(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
      // A link counts when its target opens (or is only held by another).
      Handle target(CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
      return target.valid() || GetLastError() == ERROR_SHARING_VIOLATION;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_INVALID_NAME) {
      return false;
    }
    // The attributes could not be read (a folder we may not list, say): a
    // directory search may still see the entry.
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW(name.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  ByteSource& StandardInput() override { return *stdin_; }
  StreamKind StandardInputKind() override { return kinds_[0]; }

  StreamKind StandardOutputKind() override { return kinds_[1]; }

  void WriteStandardOutput(std::string_view bytes) override {
    if (kinds_[1] == StreamKind::kNone) throw EInOutError(105);
    const DWORD error = WriteAll(handles_[1], bytes);
    if (error != 0) throw InOutError(error);
  }

  void WriteStandardError(std::string_view bytes) noexcept override {
    if (kinds_[2] != StreamKind::kNone) WriteAll(handles_[2], bytes);
  }

  // The log must always hold one whole line, however many runs fail at once:
  // the line goes into a new file beside it, which then replaces the log.
  // When no new file can be made there (a folder that grants write access to
  // the log alone), the log is rewritten in place.
  void RewriteFile(const std::string& path, std::string_view bytes) override {
    const std::wstring name = Widen(path);
    const std::wstring temporary = TemporaryNameFor(name);
    PrivateFileSecurity security;
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, kShareAll, security.get(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      RewriteInPlace(path, name, bytes);
      return;
    }
    const DWORD error = WriteAll(file.get(), bytes);
    const bool closed = file.Close();
    if (error != 0 || !closed) {
      DeleteFileW(temporary.c_str());
      throw EWriteError(kWriteErrorMessage);
    }
    if (!ReplaceWithRetry(temporary, name)) {
      const DWORD replace_error = GetLastError();
      DeleteFileW(temporary.c_str());
      // Still held open by another process after the retries: the log is
      // opened with full sharing, so it can be rewritten in place instead.
      if (!IsSharingFailure(replace_error)) throw CreateError(path, replace_error);
      RewriteInPlace(path, name, bytes);
    }
  }

  std::unique_ptr<FileReplacement> PrepareReplacement(const std::string& path) override {
    const std::wstring name = Widen(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // No file can be moved into a folder's place.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw CreateError(path, ERROR_ACCESS_DENIED);
    }
    const std::wstring temporary = TemporaryNameFor(name);
    PrivateFileSecurity security;
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, kShareAll, security.get(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      // A folder that grants write access to the file alone.
      return std::make_unique<WindowsFileReplacement>(path, std::wstring(),
                                                      OpenForRewrite(path, name),
                                                      INVALID_HANDLE_VALUE);
    }
    Handle hold(INVALID_HANDLE_VALUE);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // Held by another process without delete sharing, the old file could
      // not be replaced: waited for a moment, then refused.
      hold.Reset(OpenSharingRetried(name, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
      const DWORD error = GetLastError();
      if (!hold.valid() && error != ERROR_FILE_NOT_FOUND) {
        file.Close();
        DeleteFileW(temporary.c_str());
        throw CreateError(path, error);
      }
    }
    return std::make_unique<WindowsFileReplacement>(path, temporary, file.Release(),
                                                    hold.Release());
  }

  std::string EncodeLocaleText(std::string_view utf8) override {
    return EncodeCodePage(GetACP(), utf8);
  }

  std::string DecodeLocaleText(std::string_view bytes) override {
    return DecodeCodePage(stdin_code_page_, bytes);
  }

  std::string EncodeText(TextDestination destination, std::string_view utf8) override {
    switch (destination) {
      case TextDestination::kStandardOutput:
        return EncodeCodePage(
            kinds_[1] == StreamKind::kTerminal ? GetConsoleOutputCP() : GetACP(), utf8);
      case TextDestination::kStandardError:
        return EncodeCodePage(GetOEMCP(), utf8);
      case TextDestination::kLogFile:
        if (GetACP() == kUtf8CodePage) return "\xEF\xBB\xBF" + std::string(utf8);
        return EncodeCodePage(GetACP(), utf8);
    }
    return std::string(utf8);
  }

  std::unique_ptr<TemporaryFile> CreateTemporaryFile() override {
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH) throw CreateError("%TEMP%", GetLastError());
    wchar_t name[MAX_PATH + 1];
    if (GetTempFileNameW(directory, L"bp", 0, name) == 0) {
      throw CreateError(Narrow(CP_UTF8, directory), GetLastError());
    }
    // Gone when the handle closes, also when the program is killed; never
    // shared with another process.
    const HANDLE handle =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      DeleteFileW(name);
      throw CreateError(Narrow(CP_UTF8, name), error);
    }
    return std::make_unique<WindowsTemporaryFile>(handle);
  }


  std::optional<std::string> ReadPrivateFile(const std::string& path, size_t max_size) override {
    // Opened as itself, so a link planted in its place is seen and refused.
    Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return std::nullopt;
    uint64_t size = 0;
    if (!IsRegularFile(file.get(), &size) || size > max_size) return std::nullopt;
    std::string content(max_size + 1, '\0');
    size_t filled = 0;
    while (filled < content.size()) {
      DWORD count = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - filled, 1u << 30));
      if (!ReadFile(file.get(), content.data() + filled, chunk, &count, nullptr)) return std::nullopt;
      if (count == 0) break;
      filled += count;
    }
    if (filled > max_size) return std::nullopt;
    content.resize(filled);
    return content;
  }

  std::unique_ptr<ExclusiveLock> LockExclusively(const std::string& path, int timeout_ms) override {
    PrivateFileSecurity security;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeout_ms, 0));
    Handle file(INVALID_HANDLE_VALUE);
    // Another process holding the lock file open without sharing holds the
    // lock as much as one that locked it: waited for alike.
    for (;;) {
      file.Reset(CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                             security.get(), OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (file.valid()) break;
      const DWORD error = GetLastError();
      if (error != ERROR_SHARING_VIOLATION) throw CreateError(path, error);
      if (GetTickCount64() >= deadline) return nullptr;
      Sleep(20);
    }
    uint64_t size = 0;
    if (!IsRegularFile(file.get(), &size)) throw CreateError(path, ERROR_INVALID_PARAMETER);
    while (true) {
      OVERLAPPED whole{};
      if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
        return std::make_unique<WindowsLock>(file.Release());
      }
      if (GetLastError() != ERROR_LOCK_VIOLATION || GetTickCount64() >= deadline) return nullptr;
      Sleep(20);
    }
  }

 private:
  static EIdSettingsFileError SettingsFileError(const std::string& path, const std::string& reason) {
    return EIdSettingsFileError("設定ファイル \"" + path + "\" を読み込めません。" + reason);
  }

  // A name that is no file counts as a missing settings file.
  static bool CountsAsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_FILENAME_EXCED_RANGE ||
           error == ERROR_CANT_RESOLVE_FILENAME;
  }

  // nullopt when the file counts as missing (links followed). Only a file on
  // disk is read: a pipe or device never, and never more than the cap.
  std::optional<std::string> ReadSettingsFile(const std::string& path) override {
    std::string content;
    const std::wstring name = Widen(path);
    // Folders first: they open only with backup semantics. A name whose
    // attributes cannot be read (a device) is judged on its handle.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && CountsAsMissing(GetLastError())) {
      return std::nullopt;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::nullopt;
    }
    Handle file(CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD error = GetLastError();
      if (CountsAsMissing(error)) return std::nullopt;
      throw SettingsFileError(path, SystemMessage(error));
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      throw SettingsFileError(path, "通常のファイルではありません");
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info)) {
      throw SettingsFileError(path, SystemMessage(GetLastError()));
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > kMaxSettingsFileSize) throw SettingsFileError(path, "1 MiB を超えています");
    char buffer[16384];
    while (true) {
      DWORD count = 0;
      if (!ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr)) {
        throw SettingsFileError(path, SystemMessage(GetLastError()));
      }
      if (count == 0) return content;
      // A file that grows while it is read is held to the same limit.
      if (content.size() + count > kMaxSettingsFileSize) {
        throw SettingsFileError(path, "1 MiB を超えています");
      }
      content.append(buffer, count);
    }
  }

  HANDLE handles_[3];
  StreamKind kinds_[3];
  UINT stdin_code_page_;
  std::unique_ptr<StandardInputSource> stdin_;
};

}  // namespace

std::unique_ptr<Os> NewSystemOs() { return std::make_unique<WindowsOs>(); }

int InOutErrorCodeFromWindows(unsigned long error) {
  switch (error) {
    case ERROR_BROKEN_PIPE:         // 109
    case ERROR_NO_DATA:             // 232, the pipe is being closed
    case ERROR_PIPE_NOT_CONNECTED:  // 233
      return ERROR_NO_DATA;
    default:
      return static_cast<int>(error);
  }
}

std::string EncodeCodePage(unsigned code_page, std::string_view utf8) {
  if (code_page == kUtf8CodePage) return std::string(utf8);
  return Narrow(code_page, Widen(utf8));
}

std::string DecodeCodePage(unsigned code_page, std::string_view bytes) {
  // Invalid UTF-8 becomes U+FFFD through the same conversion.
  return Narrow(CP_UTF8, WidenCodePage(code_page, bytes));
}

std::string SystemMessage(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
  return Narrow(CP_UTF8, text);
}

EFCreateError CreateError(const std::string& path, unsigned long error) {
  return EFCreateError(FileCreateErrorMessage(path, SystemMessage(error)));
}

}  // namespace brindleport
