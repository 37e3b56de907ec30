/*
 * Runs the Python SMTP test server as a child of popen for as long as the object lives, and reads
 * back what it spooled. The constructor makes a temporary directory, turns the options into a
 * shell command with every argument single-quoted, and reads the server's first output line
 * "<port> <pid>". On any start failure it removes the directory and throws with the text the
 * server wrote to server.err. The destructor sends SIGTERM to that pid, closes the pipe and
 * deletes the directory. MessageCount, Message and Envelope read the spool files, whose messages
 * are numbered from 1.
 */
#include "tests/e2e/real_smtp_server.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_system.h"

namespace brindleport::testing {
namespace {

// Wraps text in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's gives 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

RealSmtpServer::RealSmtpServer(const Options& options) {
  directory_ = test::MakeTemporaryDirectory("bp-smtp-");

  // exec replaces the shell with python3, so no shell process stays between the pipe and the
  // server; stderr goes to server.err so a failed start can report it.
  std::string command = "exec /usr/bin/python3 " +
                        ShellQuoted(BRINDLEPORT_E2E_SERVER_SCRIPT) +
                        " --host " + ShellQuoted(options.host) +
                        " --port " + std::to_string(options.port) +
                        " --lifetime 300 --dir " +
                        ShellQuoted(directory_ + "/spool");
  if (!options.auth_user.empty()) {
    command += " --auth-user " + ShellQuoted(options.auth_user) +
               " --auth-password " + ShellQuoted(options.auth_password) +
               " --auth-mechanisms " + ShellQuoted(options.auth_mechanisms);
  }
  if (!options.tls_cert_file.empty()) {
    command += " --tls-cert " + ShellQuoted(options.tls_cert_file) +
               " --tls-key " + ShellQuoted(options.tls_key_file);
  }
  if (options.starttls) command += " --starttls";
  if (options.data_delay_s > 0) {
    command += " --data-delay " + std::to_string(options.data_delay_s);
  }
  command += " 2>" + ShellQuoted(directory_ + "/server.err");

  pipe_ = popen(command.c_str(), "r");
  if (pipe_ == nullptr) {
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("cannot start the SMTP server");
  }
  // The first line says the server listens: "<port> <pid>".
  char line[64] = {};
  int port = 0;
  // Both numbers must parse and be positive; otherwise pclose waits for the ended child before its
  // error file is read.
  if (fgets(line, sizeof line, pipe_) == nullptr ||
      sscanf(line, "%d %d", &port, &pid_) != 2 || port <= 0 || pid_ <= 0) {
    pid_ = 0;
    pclose(pipe_);  // the server has ended: no line means no listener
    std::string error = ReadFile(directory_ + "/server.err");
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("the SMTP server did not start: " + error);
  }
  port_ = static_cast<uint16_t>(port);
}

RealSmtpServer::~RealSmtpServer() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  pclose(pipe_);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

int RealSmtpServer::MessageCount() const {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(directory_ + "/spool")) {
    // Only .envelope files are counted, so a message that also has its .eml file counts once.
    if (entry.path().extension() == ".envelope") ++count;
  }
  return count;
}

std::string RealSmtpServer::Message(int n) const {
  return ReadFile(directory_ + "/spool/" + std::to_string(n) + ".eml");
}

std::string RealSmtpServer::Envelope(int n) const {
  return ReadFile(directory_ + "/spool/" + std::to_string(n) + ".envelope");
}

}  // namespace brindleport::testing
