/*
 * Starts an HTTPS token endpoint and an SMTP server for a test, keeps them running while the
 * object lives, and lets the test read and steer the files they keep. On Linux the constructor
 * runs the Python script through popen and reads one stdout line of "https smtp pid". The
 * destructor sends SIGTERM to that pid, closes the pipe and removes the temporary directory. Under
 * Wine the constructor sends one JSON line to the broker and reads "https smtp" followed by the
 * state directory; the destructor closes that socket and waits for the HTTPS port to close. Every
 * other method works on files under state_directory_, which is set only after a successful start.
 */
#include "tests/oauth/oauth_servers.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_system.h"

#ifdef _WIN32
#include "tests/support/server_broker.h"
#include "tests/support/test_socket.h"
#else
#include <csignal>
#endif

namespace brindleport::testing {
namespace {

// Returns an empty string when the file cannot be opened, because nothing is streamed. Binary mode
// keeps bytes such as CR LF unchanged.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

#ifdef _WIN32

using test::JsonString;

#else

// Quotes text for /bin/sh. Each embedded quote becomes '\'' (close, escaped quote, reopen), so
// it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

#endif

}  // namespace

#ifdef _WIN32

// A Windows program under Wine cannot start a Linux one and wait for it: the
// broker starts the servers on the Linux side and keeps them while this
// connection stays open; their files are reached through drive Z:.
OAuthServers::OAuthServers(const TestPki& pki, const Options& options) {
  // The certificate and key go by content rather than by path; an unreadable file is sent as an
  // empty string.
  const std::string request =
      "{\"servers\": \"oauth\", \"client_id\": " + JsonString(options.client_id) +
      ", \"client_secret\": " + JsonString(options.client_secret) +
      ", \"refresh_token\": " + JsonString(options.refresh_token) +
      ", \"mailbox\": " + JsonString(options.mailbox) +
      ", \"tls_cert_pem\": " + JsonString(ReadFileOrEmpty(pki.Server().cert_file)) +
      ", \"tls_key_pem\": " + JsonString(ReadFileOrEmpty(pki.Server().key_file)) + "}\n";
  test::Socket broker = test::kNoSocket;
  const std::string reply = test::AskServerBroker(request, &broker);
  int https_port = 0;
  int smtp_port = 0;
  int consumed = 0;
  // %n is not counted in the return value, so consumed stays 0 when the scan never reaches it.
  // After "%d %d " it holds the offset of the first non-space character after the SMTP port.
  if (reply.rfind("error", 0) == 0 ||
      sscanf(reply.c_str(), "%d %d %n", &https_port, &smtp_port, &consumed) != 2 ||
      consumed == 0) {
    // A constructor that throws gets no destructor call, so the socket must be closed here.
    test::CloseSocket(broker);
    throw std::runtime_error("the OAuth servers did not start: " + reply);
  }
  broker_ = broker;
  https_port_ = static_cast<uint16_t>(https_port);
  smtp_port_ = static_cast<uint16_t>(smtp_port);
  // For a reply "41123 41124 /tmp/x", consumed is 12 and the state directory is "/tmp/x".
  state_directory_ = reply.substr(static_cast<size_t>(consumed));
}

OAuthServers::~OAuthServers() {
  test::CloseSocket(broker_);
  // The broker stops them once it sees the connection end; a test may
  // count on their ports being closed when this returns.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const test::Socket probe = test::ConnectToLoopback(https_port_);
    if (probe == test::kNoSocket) return;
    test::CloseSocket(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

#else

// exec makes python3 replace the shell that popen starts instead of running as its child. Standard
// error goes to server.err so the startup failure can be reported.
OAuthServers::OAuthServers(const TestPki& pki, const Options& options) {
  directory_ = test::MakeTemporaryDirectory("bp-oauth-");
  const std::string command =
      "exec /usr/bin/python3 " + ShellQuoted(BRINDLEPORT_OAUTH_SERVERS_SCRIPT) +
      " --host 127.0.0.1 --lifetime 300 --dir " + ShellQuoted(directory_ + "/state") +
      " --cert " + ShellQuoted(pki.Server().cert_file) + " --key " +
      ShellQuoted(pki.Server().key_file) + " --client-id " + ShellQuoted(options.client_id) +
      " --client-secret " + ShellQuoted(options.client_secret) + " --refresh-token " +
      ShellQuoted(options.refresh_token) + " --mailbox " + ShellQuoted(options.mailbox) +
      " 2>" + ShellQuoted(directory_ + "/server.err");
  pipe_ = popen(command.c_str(), "r");
  if (pipe_ == nullptr) throw std::runtime_error("cannot start the OAuth servers");
  // Blocks until the script writes its first line or closes stdout. fgets keeps at most 95
  // characters.
  char line[96] = {};
  int https_port = 0;
  int smtp_port = 0;
  if (fgets(line, sizeof line, pipe_) == nullptr ||
      sscanf(line, "%d %d %d", &https_port, &smtp_port, &pid_) != 3 || pid_ <= 0) {
    pid_ = 0;
    // The destructor will not run after this throw, so the pipe and directory are released here.
    pclose(pipe_);
    const std::string error = ReadFileOrEmpty(directory_ + "/server.err");
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("the OAuth servers did not start: " + error);
  }
  https_port_ = static_cast<uint16_t>(https_port);
  smtp_port_ = static_cast<uint16_t>(smtp_port);
  state_directory_ = directory_ + "/state";
}

OAuthServers::~OAuthServers() {
  // SIGTERM comes first because pclose waits for the child to exit and would otherwise block until
  // it ends on its own.
  if (pid_ > 0) kill(pid_, SIGTERM);
  pclose(pipe_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

#endif

std::string OAuthServers::StatePath(const std::string& name) const {
  return (std::filesystem::path(state_directory_) / name).string();
}

std::string OAuthServers::TokenUrl() const {
  return "https://localhost:" + std::to_string(https_port_) + "/token";
}

// Writes to control.json.part and then renames it over control.json, so a reader sees either the
// old file or the complete new one.
void OAuthServers::Control(const std::string& json) const {
  const std::string path = StatePath("control.json");
  {
    std::ofstream out(path + ".part", std::ios::binary | std::ios::trunc);
    out << json;
  }
  std::filesystem::rename(path + ".part", path);
}

// Takes the text between "body": " and the next quote on each log line; lines without the marker
// are skipped. If no closing quote is found, find returns npos and the rest of the line is taken.
std::vector<std::string> OAuthServers::RequestBodies() const {
  std::vector<std::string> bodies;
  std::istringstream log(RequestLog());
  std::string line;
  const std::string marker = "\"body\": \"";
  while (std::getline(log, line)) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const size_t start = at + marker.size();
    bodies.push_back(line.substr(start, line.find('"', start) - start));
  }
  return bodies;
}

std::string OAuthServers::RequestLog() const {
  return ReadFileOrEmpty(StatePath("requests.log"));
}

std::string OAuthServers::State() const { return ReadFileOrEmpty(StatePath("state.json")); }

// Counts files with the .envelope extension. directory_iterator throws filesystem_error if the
// state directory does not exist.
int OAuthServers::MessageCount() const {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state_directory_)) {
    if (entry.path().extension() == ".envelope") ++count;
  }
  return count;
}

// Mail files are named by number, so 3 reads "3.envelope"; a missing file gives an empty string.
std::string OAuthServers::Envelope(int n) const {
  return ReadFileOrEmpty(StatePath(std::to_string(n) + ".envelope"));
}

}  // namespace brindleport::testing
