// TIdSMTP: the settings of one SMTP session; opens it (connection, 220
// greeting, EHLO or HELO) and closes it (QUIT notification, then the
// transport).
//
// Owns: Capabilities, its replies, and a TIdIOHandlerStack it makes itself
// when no transport is attached. A transport attached from outside is not
// owned; releasing it first is fine (the client forgets it).
// Throws: the setting and connect checks below, and everything the
// transport and the exchange raise, unchanged.
#ifndef BRINDLEPORT_SMTP_SMTP_CLIENT_H_
#define BRINDLEPORT_SMTP_SMTP_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/exception.h"
#include "smtp/ehlo_keyword.h"
#include "smtp/tcp_connection.h"
#include "transport/io_handler_stack.h"

namespace brindleport {

BRINDLEPORT_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdTLSClientException, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdTLSClientCanNotSetWhileConnected,
                              EIdTLSClientException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdTLSClientSSLIOHandlerRequred,
                              EIdTLSClientException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdTLSClientStartTLSNotOffered,
                              EIdTLSClientException);

inline constexpr const char kAlreadyConnectedMessage[] = "すでに接続されています。";
inline constexpr const char kHostRequiredMessage[] = "A Host is required";
inline constexpr const char kPortRequiredMessage[] = "A Port is required";
inline constexpr const char kCanNotSetWhileConnectedMessage[] =
    "クライアントが接続している間は、この値を設定できません。";
inline constexpr const char kSSLIOHandlerRequiredMessage[] =
    "この設定には SSL IOHandler が必要です";
inline constexpr const char kStartTLSNotOfferedMessage[] =
    "サーバーが STARTTLS をサポートしていないため、TLS を開始できません。";

enum TIdUseTLS {
  utNoTLSSupport,
  utUseImplicitTLS,
  utUseRequireTLS,
  utUseExplicitTLS
};

class TIdSMTP : public TIdTCPConnection {
 public:
  static constexpr uint16_t kRegularProtPort = 25;
  static constexpr uint16_t kImplicitTLSProtPort = 465;

  TIdSMTP();

  // Connection settings; each also goes into an attached transport.
  const std::string& Host() const { return host_; }
  void SetHost(std::string host);
  uint16_t Port() const { return port_; }
  void SetPort(uint16_t port);
  int ConnectTimeout() const { return connect_timeout_; }
  void SetConnectTimeout(int ms);
  int ReadTimeout() const { return read_timeout_; }
  void SetReadTimeout(int ms);
  // "host:port", given to the transport at Connect when not empty (the
  // client's Host and Port are set after it and win).
  const std::string& Destination() const { return destination_; }
  void SetDestination(std::string destination) {
    destination_ = std::move(destination);
  }

  // Socket settings, copied into the transport on attach and at Connect.
  const TIdSocketSettings& SocketSettings() const { return socket_settings_; }
  TIdSocketSettings& MutableSocketSettings() { return socket_settings_; }

  // Implicit TLS moves port 25 to 465, the other modes 465 to 25. Throws
  // EIdTLSClientCanNotSetWhileConnected while connected and
  // EIdTLSClientSSLIOHandlerRequred for a TLS mode without a TLS transport.
  TIdUseTLS UseTLS() const { return use_tls_; }
  void SetUseTLS(TIdUseTLS mode);

  // The name given with EHLO and HELO; empty: the local host name.
  const std::string& HeloName() const { return helo_name_; }
  void SetHeloName(std::string name) { helo_name_ = std::move(name); }
  bool UseEhlo() const { return use_ehlo_; }
  void SetUseEhlo(bool use_ehlo);
  // Whether commands may go out in groups where the server allows it.
  bool PipeLine() const { return pipe_line_; }
  void SetPipeLine(bool pipe_line);

  // The EHLO keywords of the last greeting, the server's name line removed.
  // Look keywords up with EhloKeyword (smtp/ehlo_keyword.h).
  const std::vector<std::string>& Capabilities() const { return capabilities_; }
  // The keywords offer STARTTLS.
  bool SupportsTLS() const;
  // The last EHLO offered PIPELINING.
  bool SupportsPipelining() const;
  // PipeLine is on and the server offers PIPELINING: a caller may send
  // command groups (TIdCommandGroup).
  bool CanPipeline() const { return pipe_line_ && SupportsPipelining(); }

  // Opens the transport (making a TIdIOHandlerStack when none is attached),
  // reads the 220 greeting (kept in Greeting) and greets with EHLO, or HELO
  // when EHLO is refused. In the explicit TLS modes it then upgrades the
  // session (StartTLS). On failure the transport is closed and nothing more
  // is sent.
  void Connect();
  // The upgrade to TLS on the greeted session: "STARTTLS" (220), the
  // handshake on the open connection, then the greeting again, whose
  // keywords replace the clear-text ones. When the server does not offer
  // STARTTLS, utUseRequireTLS raises EIdTLSClientStartTLSNotOffered and
  // utUseExplicitTLS stays in the clear.
  void StartTLS();
  // True from the "STARTTLS" command until the handshake has succeeded: a
  // failure raised meanwhile ended the upgrade, and nothing went out over
  // TLS.
  bool NegotiatingTLS() const { return negotiating_tls_; }
  // Sends EHLO/HELO and refills Capabilities.
  void GreetServer();
  // Sends "QUIT", accepting 221 only.
  void DisconnectNotifyPeer() override;

 protected:
  void IOHandlerAttached() override;

 private:
  void CopySettingsToIOHandler();
  void KeepGreeting();
  // Tells the dialogue sink the TLS version and cipher after a handshake.
  void NoteTlsSession();

  std::string host_;
  uint16_t port_ = kRegularProtPort;
  int connect_timeout_ = 0;
  int read_timeout_ = -1;
  std::string destination_;
  TIdSocketSettings socket_settings_;
  TIdUseTLS use_tls_ = utNoTLSSupport;
  std::string helo_name_;
  bool use_ehlo_ = true;
  bool pipe_line_ = false;
  std::vector<std::string> capabilities_;
  bool negotiating_tls_ = false;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_SMTP_SMTP_CLIENT_H_
