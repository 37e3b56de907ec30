// Runs the built executable in a temporary directory: the Windows form, with
// CreateProcessW, anonymous pipes and one thread per pipe.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/program_runner.h"

#include "platform/os_windows.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;

// Fail reads GetLastError, which is why Run restores the code with SetLastError before calling it.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": error " + std::to_string(GetLastError()));
}

// The first call only measures the wide length; the second fills the string.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// The test's environment with `extra` ("NAME=value") added or replacing.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings, ended by an empty string.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // The search for '=' starts at index 1, because some entries begin with '=' and that '=' is
    // part of the name.
    const std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool replaced = false;
    for (const std::string& e : extra) {
      const std::wstring wide = Widen(e);
      // Windows names are case-insensitive, so "Path=..." replaces an inherited "PATH".
      replaced = replaced || _wcsicmp(std::wstring(wide.substr(0, wide.find(L'='))).c_str(),
                                      std::wstring(name).c_str()) == 0;
    }
    if (!replaced) entries.emplace_back(text);
  }
  FreeEnvironmentStringsW(block);
  for (const std::string& e : extra) entries.push_back(Widen(e));
  std::wstring result;
  for (const std::wstring& entry : entries) {
    result += entry;
    result += L'\0';
  }
  // The extra NUL ends the block after the last entry's own NUL.
  result += L'\0';
  return result;
}

// Quotes one argument for the command line the C runtime splits again.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more is added to escape the quote; elsewhere
    // they stay as they are. For example, a\"b becomes "a\\\"b", which the runtime splits back
    // into a\"b.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

void CloseIfOpen(HANDLE* handle) {
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
  *handle = nullptr;
}

// A pipe whose `child` end is inherited and whose other end is not.
void MakePipe(HANDLE* read, HANDLE* write, bool child_reads) {
  // Both ends are created inheritable, and then the end the child does not use is made
  // non-inheritable. The pipe buffer is 64 KiB.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(read, write, &inherit, 1 << 16)) Fail("CreatePipe");
  SetHandleInformation(child_reads ? *write : *read, HANDLE_FLAG_INHERIT, 0);
}

void Drain(HANDLE from, std::string* into) {
  char buffer[65536];
  DWORD count = 0;
  // Reading stops when ReadFile fails, which happens once every write end is closed, or when a
  // read returns nothing.
  while (ReadFile(from, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    into->append(buffer, count);
  }
}

}  // namespace

// The text is converted to the code pages the program uses for a pipe or the log (ANSI) and for
// standard error (OEM).
std::string Ansi(const std::string& utf8) { return EncodeCodePage(GetACP(), utf8); }
std::string Oem(const std::string& utf8) { return EncodeCodePage(GetOEMCP(), utf8); }

ProgramRunner::ProgramRunner(std::string executable) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // The name combines the process id with the tick count plus the attempt number. A name that
  // already exists is retried, up to about a hundred times.
  for (int attempt = 0;; ++attempt) {
    const fs::path candidate = fs::path(temp) / ("brindleport-test-" +
                                                 std::to_string(GetCurrentProcessId()) + "-" +
                                                 std::to_string(GetTickCount64() + attempt));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      directory_ = candidate.string();
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) Fail("CreateDirectoryW");
  }
  fs::copy_file(executable, PathOf("brindleport.exe"));
}

ProgramRunner::~ProgramRunner() {
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

std::string ProgramRunner::PathOf(std::string_view name) const {
  return directory_ + "\\" + std::string(name);
}

std::string ProgramRunner::executable() const { return PathOf("brindleport.exe"); }

void ProgramRunner::WriteFile(std::string_view name, std::string_view content) const {
  // The path goes through Widen so that a UTF-8 path is not read in the ANSI code page.
  std::ofstream file(fs::path(Widen(PathOf(name))), std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + PathOf(name));
}

std::optional<std::string> ProgramRunner::ReadFile(std::string_view name) const {
  std::error_code error;
  const fs::path path(Widen(PathOf(name)));
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  // Shared as the program shares the log, so that reading never keeps a run
  // from replacing it. A read refused (a run holds the file locked while it
  // rewrites it) gives no content rather than an empty one.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char buffer[65536];
  DWORD count = 0;
  bool ok;
  // ok holds the result of the last read, so a failed read can be told apart from the end of the
  // file.
  while ((ok = ::ReadFile(file, buffer, sizeof buffer, &count, nullptr)) && count > 0) {
    content.append(buffer, count);
  }
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return content;
}

ProgramResult ProgramRunner::Run(const ProgramRunOptions& options) const {
  ProgramResult result;
  // The command line is the quoted path of the copy followed by each quoted argument.
  std::wstring command = Quoted(Widen(executable()));
  for (const std::string& argument : options.arguments) command += L" " + Quoted(Widen(argument));
  std::wstring environment = EnvironmentBlock(options.environment);

  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  HANDLE err_read = nullptr, err_write = nullptr, stdin_file = nullptr;
  if (options.stdin_mode == StdinMode::kPipe) MakePipe(&in_read, &in_write, true);
  if (options.stdin_mode == StdinMode::kFile) {
    WriteFile("stdin.bin", options.stdin_bytes);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    stdin_file = CreateFileW(Widen(PathOf("stdin.bin")).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (stdin_file == INVALID_HANDLE_VALUE) Fail("open stdin file");
  }
  MakePipe(&out_read, &out_write, false);
  MakePipe(&err_read, &err_write, false);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // With kClosed, the program gets no standard input handle.
  startup.hStdInput = options.stdin_mode == StdinMode::kPipe   ? in_read
                      : options.stdin_mode == StdinMode::kFile ? stdin_file
                                                               : nullptr;
  startup.hStdOutput = options.close_stdout ? nullptr : out_write;
  startup.hStdError = err_write;
  // Only this run's own handles: runs started at the same time from other
  // threads must not inherit each other's pipe ends, which would keep a
  // pipe open until an unrelated program ends.
  std::vector<HANDLE> inherited;
  for (const HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  SIZE_T list_size = 0;
  // This first call only reports the size the list needs; it is expected to fail.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_storage(list_size);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) Fail("attribute list");
  // Only the handles collected above are inherited, even though bInheritHandles is TRUE.
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    Fail("handle list");
  }
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof extended;
  extended.lpAttributeList = list;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(
      nullptr, command.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
      environment.data(), nullptr, &extended.StartupInfo, &process);
  // The error is saved first because DeleteProcThreadAttributeList can change the last-error
  // value.
  const DWORD error = started ? 0 : GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!started) {
    SetLastError(error);
    Fail("CreateProcessW");
  }
  CloseHandle(process.hThread);
  // Closing the child's ends here lets the readers see end-of-file once the program exits.
  CloseIfOpen(&in_read);
  CloseIfOpen(&out_write);
  CloseIfOpen(&err_write);

  // The program may end without reading: its end of the pipe then breaks,
  // which ends the writer.
  std::thread writer([&] {
    std::string_view input = options.stdin_bytes;
    while (!input.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size(), 65536));
      // The write fails once the program's read end is closed, and the loop stops.
      if (!::WriteFile(in_write, input.data(), chunk, &written, nullptr)) break;
      input.remove_prefix(written);
    }
    CloseIfOpen(&in_write);
  });
  // Without a pipe, in_write is null, so the writer's first write fails and it ends at once; it is
  // joined right away.
  if (options.stdin_mode != StdinMode::kPipe) {
    writer.join();
    CloseIfOpen(&in_write);
  }
  // One reader per pipe keeps both pipes drained, so the program never blocks on a full one.
  std::thread out_reader([&] { Drain(out_read, &result.out); });
  std::thread err_reader([&] { Drain(err_read, &result.err); });

  const DWORD limit = static_cast<DWORD>(options.time_limit.count());
  if (WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateProcess(process.hProcess, 1);
    // After TerminateProcess, the exit code is 1. On Windows, signal stays 0.
    WaitForSingleObject(process.hProcess, 5000);
  }
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  result.exit_status = static_cast<int>(status);
  CloseHandle(process.hProcess);
  // The writer is joined only after the program has ended, when any blocked write has already
  // failed.
  if (writer.joinable()) writer.join();
  out_reader.join();
  err_reader.join();
  CloseIfOpen(&out_read);
  CloseIfOpen(&err_read);
  if (stdin_file != nullptr) {
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    // The program shares the handle, so its position is the program's.
    SetFilePointerEx(stdin_file, zero, &position, FILE_CURRENT);
    result.stdin_consumed = static_cast<uint64_t>(position.QuadPart);
    CloseHandle(stdin_file);
  }
  result.log = ReadFile("Brindleport.log");
  return result;
}

}  // namespace brindleport
