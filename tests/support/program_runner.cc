// Runs the built executable in a temporary directory.
#include "tests/support/program_runner.h"
#include "tests/support/test_system.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The process environment, which MergedEnvironment copies.
extern char** environ;

namespace brindleport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fail reads errno, so it must be called directly after the failing call.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Names are compared case-sensitively up to the first '='. For example, "PATH=/x" in extra drops
// the inherited PATH, and extra entries are appended at the end in their given order.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& e : extra) {
      replaced = replaced || std::string_view(e).substr(0, e.find('=')) == name;
    }
    if (!replaced) result.emplace_back(text);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// The pointers point into texts, so texts must stay alive and unresized until execve. The trailing
// null ends the array.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Non-blocking, so that a full stdin pipe cannot stall the poll loop.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Pumps stdin bytes in and stdout/stderr out until both outputs end or the
// deadline passes; returns false on the deadline.
struct Pipes {
  int in = -1;
  int out = -1;
  int err = -1;
};

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// The loop runs while either output is still open. stdin is closed once all input is written, on a
// write error, or on the first POLLOUT when input is empty. On the deadline it returns false and
// leaves the descriptors open for the caller.
bool Pump(Pipes* pipes, std::string_view input, Clock::time_point deadline,
          ProgramResult* result) {
  int& in_fd = pipes->in;
  int& out_fd = pipes->out;
  int& err_fd = pipes->err;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int count = 0;
    if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left becomes poll's timeout, so one wait never passes the deadline.
    if (left.count() <= 0) return false;
    if (::poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR) Fail("poll");
    for (int i = 0; i < count; ++i) {
      // revents also reports POLLHUP and POLLERR. In that case read returns 0 or fails, and the
      // descriptor is closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t n = ::write(in_fd, input.data(), std::min<size_t>(input.size(), 65536));
        if (n > 0) input.remove_prefix(static_cast<size_t>(n));
        // The program may end without reading: the pipe then breaks.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) CloseFd(&in_fd);
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (fds[i].fd == out_fd ? result->out : result->err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(fds[i].fd == out_fd ? &out_fd : &err_fd);
      }
    }
  }
  // The outputs can end before all input is written; stdin is closed here as well.
  CloseFd(&in_fd);
  return true;
}

}  // namespace

// On Linux the program writes UTF-8 everywhere, so both conversions are identity.
std::string Ansi(const std::string& utf8) { return utf8; }
std::string Oem(const std::string& utf8) { return utf8; }

// The copy keeps the name brindleport, which executable() and Run rely on.
ProgramRunner::ProgramRunner(std::string executable) {
  directory_ = test::MakeTemporaryDirectory("brindleport-test-");
  fs::copy_file(executable, PathOf("brindleport"));
  fs::permissions(PathOf("brindleport"), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec);
  // A program that ends without reading breaks the stdin pipe: that must
  // not end the test.
  ::signal(SIGPIPE, SIG_IGN);
}

ProgramRunner::~ProgramRunner() {
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

// Names are joined with '/' and are not normalised.
std::string ProgramRunner::PathOf(std::string_view name) const {
  return directory_ + "/" + std::string(name);
}

std::string ProgramRunner::executable() const { return PathOf("brindleport"); }

void ProgramRunner::WriteFile(std::string_view name, std::string_view content) const {
  std::ofstream file(PathOf(name), std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + PathOf(name));
}

std::optional<std::string> ProgramRunner::ReadFile(std::string_view name) const {
  std::error_code error;
  // A missing file, or a path that is not a regular file, gives nullopt.
  if (!fs::is_regular_file(PathOf(name), error)) return std::nullopt;
  std::ifstream file(PathOf(name), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

ProgramResult ProgramRunner::Run(const ProgramRunOptions& options) const {
  ProgramResult result;
  // argv[0] is the full path of the copy, which execve also uses as the program to run.
  std::vector<std::string> argv_texts{executable()};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_texts = MergedEnvironment(options.environment);
  std::vector<char*> argv = PointersTo(argv_texts);
  std::vector<char*> envp = PointersTo(env_texts);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int stdin_file = -1;
  // O_CLOEXEC keeps these descriptors out of any other child process.
  if (options.stdin_mode == StdinMode::kPipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) Fail("pipe");
  if (options.stdin_mode == StdinMode::kFile) {
    WriteFile("stdin.bin", options.stdin_bytes);
    stdin_file = ::open(PathOf("stdin.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_file < 0) Fail("open stdin file");
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) Fail("pipe");

  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int in_fd = options.stdin_mode == StdinMode::kPipe ? in_pipe[0] : stdin_file;
    // dup2 clears close-on-exec on the new 0, 1 and 2, so only they survive exec. With kClosed,
    // the program starts with no standard input.
    if (in_fd >= 0) ::dup2(in_fd, STDIN_FILENO);
    else ::close(STDIN_FILENO);
    if (options.close_stdout) ::close(STDOUT_FILENO);
    else ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Groups are cleared and the gid set before setuid, because after setuid the process could no
    // longer change them. Exit codes 126 and 127 separate a failed id switch from a failed exec.
    if (options.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent closes the child's ends, so the output pipes reach end-of-file when the child
  // exits.
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (in_pipe[1] >= 0) SetNonBlocking(in_pipe[1]);
  Pipes pipes{in_pipe[1], out_pipe[0], err_pipe[0]};
  // On the deadline the program is killed, and whatever is still buffered is collected for up to
  // five more seconds.
  if (!Pump(&pipes, options.stdin_bytes, Clock::now() + options.time_limit, &result)) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
    CloseFd(&pipes.in);
    Pump(&pipes, {}, Clock::now() + std::chrono::seconds(5), &result);
  }
  CloseFd(&pipes.out);
  CloseFd(&pipes.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // When a signal ended the program, exit_status stays -1 and signal holds the signal number.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (stdin_file >= 0) {
    // The child shares this open file, so its offset shows how far the program read.
    result.stdin_consumed = static_cast<uint64_t>(::lseek(stdin_file, 0, SEEK_CUR));
    ::close(stdin_file);
  }
  // The log is read only after the program has exited.
  result.log = ReadFile("Brindleport.log");
  return result;
}

}  // namespace brindleport
