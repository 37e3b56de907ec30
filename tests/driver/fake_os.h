// An Os in memory for the driver's tests: files in a map, standard streams
// as strings, and switches that make each facility fail the way the real
// one can. `events` records what the driver did, in order.
#ifndef BRINDLEPORT_TESTS_DRIVER_FAKE_OS_H_
#define BRINDLEPORT_TESTS_DRIVER_FAKE_OS_H_

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "platform/os.h"

namespace brindleport {

// Public fields are the switches and records: a test sets the switches, runs the driver against
// this object, then reads stdout_bytes, stderr_bytes, files and events.
class FakeOs : public Os {
 public:
  // The trailing slash lets PathOf join a bare name directly, so PathOf("Brindleport.ini") gives
  // "/opt/bp/Brindleport.ini", the same directory as executable_path.
  static constexpr char kDirectory[] = "/opt/bp/";

  std::string executable_path = std::string(kDirectory) + "brindleport";
  // When set, ExecutablePath throws EInOutError with this code instead of returning
  // executable_path.
  std::optional<int> executable_path_error;  // EInOutError code
  std::map<std::string, std::string> files;
  // A path listed here counts as a directory even if it is also in files: SettingsFileExists
  // answers false and ReadSettingsFile answers nullopt for it.
  std::set<std::string> directories;

  std::string stdin_bytes;
  StreamKind stdin_kind = StreamKind::kPipeOrFile;
  // Input::Read throws only once every byte of stdin_bytes has been handed out, so the driver
  // always sees the whole input first.
  std::optional<int> stdin_error;  // EInOutError code once the bytes are read
  // Input::Read advances this past each byte it copies; a test compares it with stdin_bytes.size()
  // to see how far the driver read.
  size_t stdin_consumed = 0;

  StreamKind stdout_kind = StreamKind::kPipeOrFile;
  std::optional<int> stdout_error;
  std::string stdout_bytes;
  std::string stderr_bytes;

  // Checked before the files map, so ReadSettingsFile throws even for a path that has no entry.
  std::optional<std::string> profile_failure;  // ReadSettingsFile raises it
  std::set<std::string> uncreatable;  // RewriteFile raises EFCreateError
  std::set<std::string> unwritable;   // RewriteFile raises EWriteError
  bool temporary_files_fail = false;
  // Counts successful calls only; a failing call throws before the increment.
  int temporary_files_created = 0;

  // Entries are "rewrite <path>", "prepare <path>", "lock <path>", "profile <key>" and "stdin
  // end".
  std::vector<std::string> events;

  static std::string PathOf(const std::string& name) { return kDirectory + name; }

  std::string ExecutablePath() override {
    if (executable_path_error) throw EInOutError(*executable_path_error);
    return executable_path;
  }

  bool SettingsFileExists(const std::string& path) override {
    return files.count(path) > 0 && directories.count(path) == 0;
  }

  ByteSource& StandardInput() override { return input_; }
  StreamKind StandardInputKind() override { return stdin_kind; }

  StreamKind StandardOutputKind() override { return stdout_kind; }

  void WriteStandardOutput(std::string_view bytes) override {
    // kNone is tested before stdout_error, so a missing stream fails with code 105 whatever
    // stdout_error holds; neither failure appends anything.
    if (stdout_kind == StreamKind::kNone) throw EInOutError(105);
    if (stdout_error) throw EInOutError(*stdout_error);
    stdout_bytes.append(bytes);
  }

  void WriteStandardError(std::string_view bytes) noexcept override { stderr_bytes.append(bytes); }

  void RewriteFile(const std::string& path, std::string_view bytes) override {
    // The event is pushed before any failure check, so a refused rewrite still shows in events
    // while files keeps its old content.
    events.push_back("rewrite " + path);
    if (uncreatable.count(path) > 0) {
      throw EFCreateError("ファイル \"" + path + "\" を作成できません。Permission denied");
    }
    // A path in both sets fails with EFCreateError, since uncreatable is checked first.
    if (unwritable.count(path) > 0) throw EWriteError(kWriteErrorMessage);
    files[path] = std::string(bytes);
  }

  // Both conversions are the identity here, so tests compare driver output with plain UTF-8
  // literals.
  std::string EncodeLocaleText(std::string_view utf8) override { return std::string(utf8); }
  std::string DecodeLocaleText(std::string_view bytes) override { return std::string(bytes); }

  std::optional<std::string> ReadSettingsFile(const std::string& path) override {
    if (profile_failure) throw EIdSettingsFileError(*profile_failure);
    const auto file = files.find(path);
    if (file == files.end() || directories.count(path) > 0) return std::nullopt;
    return file->second;
  }

  // Records which key is read; the lookup itself is the real one.
  std::optional<std::string> ReadProfileString(const std::string& path, std::string_view section,
                                               std::string_view key) override {
    events.push_back("profile " + std::string(key));
    return Os::ReadProfileString(path, section, key);
  }

  // Each call hands out a fresh StringFile whose bytes live only in that object, never in files.
  std::unique_ptr<TemporaryFile> CreateTemporaryFile() override {
    if (temporary_files_fail) throw EFCreateError("ファイル \"/tmp\" を作成できません。No space left on device");
    ++temporary_files_created;
    return std::make_unique<StringFile>();
  }

  std::optional<std::string> ReadPrivateFile(const std::string& path, size_t max_size) override {
    const auto file = files.find(path);
    // Content longer than max_size reads as absent, like a missing file; content of exactly
    // max_size bytes is returned.
    if (file == files.end() || file->second.size() > max_size) return std::nullopt;
    return file->second;
  }

  // PrepareReplacement raises EFCreateError at once for `uncreatable`;
  // Commit fails as RewriteFile does, `unwritable` included.
  std::unique_ptr<FileReplacement> PrepareReplacement(const std::string& path) override {
    // Only uncreatable is checked here; unwritable takes effect when Commit calls RewriteFile.
    events.push_back("prepare " + path);
    if (uncreatable.count(path) > 0) {
      throw EFCreateError("ファイル \"" + path + "\" を作成できません。Permission denied");
    }
    return std::make_unique<Replacement>(*this, path);
  }

  // The lock always succeeds at once, whatever the int argument holds.
  std::unique_ptr<ExclusiveLock> LockExclusively(const std::string& path, int) override {
    events.push_back("lock " + path);
    return std::make_unique<ExclusiveLock>();
  }

  // No mail queue here: its tests use the real layer in a temporary directory.
  std::unique_ptr<StagedFile> CreateStagedFile(const std::string& directory) override {
    throw EFCreateError("ファイル \"" + directory + "\" を作成できません。Not supported");
  }
  std::unique_ptr<LockedFile> TryLockFile(const std::string&) override { return nullptr; }
  std::optional<std::vector<std::string>> ListDirectory(const std::string&) override {
    return std::nullopt;
  }
  bool RemoveFile(const std::string&) override { return false; }
  bool MakeDirectory(const std::string&) override { return false; }

 private:
  class Input : public ByteSource {
   public:
    explicit Input(FakeOs& os) : os_(os) {}
    size_t Read(char* buffer, size_t size) override {
      // Remaining bytes capped by the request: with "abc", 2 consumed and size 10, n is 1.
      const size_t n = std::min(size, os_.stdin_bytes.size() - os_.stdin_consumed);
      if (n == 0 && os_.stdin_error) throw EInOutError(*os_.stdin_error);
      std::memcpy(buffer, os_.stdin_bytes.data() + os_.stdin_consumed, n);
      os_.stdin_consumed += n;
      // Every zero-byte read adds its own "stdin end", so repeated reads at the end show up as
      // repeated events.
      if (n == 0) os_.events.push_back("stdin end");
      return n;
    }

   private:
    FakeOs& os_;
  };

  class StringFile : public TemporaryFile {
   public:
    void Append(std::string_view bytes) override { content_.append(bytes); }
    size_t ReadAt(uint64_t offset, char* buffer, size_t size) const override {
      // Returning early keeps the subtraction below from wrapping when offset passes the end.
      if (offset >= content_.size()) return 0;
      const size_t n = std::min<size_t>(size, content_.size() - offset);
      std::memcpy(buffer, content_.data() + offset, n);
      return n;
    }

   private:
    std::string content_;
  };

  class Replacement : public FileReplacement {
   public:
    Replacement(FakeOs& os, std::string path) : os_(os), path_(std::move(path)) {}
    // Going through RewriteFile adds a "rewrite" event after the "prepare" one and applies the
    // uncreatable and unwritable switches again.
    void Commit(std::string_view bytes) override { os_.RewriteFile(path_, bytes); }

   private:
    FakeOs& os_;
    std::string path_;
  };

  // Holds a reference to this same object, so it reads the stdin fields a test sets after
  // construction.
  Input input_{*this};
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TESTS_DRIVER_FAKE_OS_H_
