#include "transport/tls/ssl_context.h"

#include <openssl/err.h>

#include "transport/tls/openssl_library.h"
#include "transport/tls/tls_error.h"
#include "transport/tls/tls_exceptions.h"
#include "transport/tls/trust_store.h"

namespace brindleport {
namespace {

// The allowed range from TLS 1.2 on; false when nothing is left. A maximum
// of 0 leaves the top to the library, so newer versions come for free.
bool VersionRange(const TIdSSLVersions& versions, int* min_version, int* max_version) {
  const bool tls12 = versions.count(sslvTLSv1_2) != 0;
  const bool tls13 = versions.count(sslvTLSv1_3) != 0;
  if (!tls12 && !tls13) return false;
  *min_version = tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  *max_version = tls13 ? 0 : TLS1_2_VERSION;
  return true;
}

// The oldest queued library error, as EIdOSSLCreatingContextError.
[[noreturn]] void RaiseCreatingContextError() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  throw EIdOSSLCreatingContextError(
      std::string(kCreatingContextMessage) + "\r\n" + TlsErrorText(code), code);
}

}  // namespace

TIdSSLContext::TIdSSLContext(const TIdSSLOptions& options)
    : socket_method_(LoadOpenSSLLibrary()) {
  int min_version = 0;
  int max_version = 0;
  if (!VersionRange(options.SSLVersions(), &min_version, &max_version)) {
    throw EIdOSSLGetMethodError(kGetMethodMessage);
  }
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) RaiseCreatingContextError();
  SSL_CTX_set_min_proto_version(context_, min_version);
  SSL_CTX_set_max_proto_version(context_, max_version);
  // A renegotiation or post-handshake record is handled inside a read or
  // write instead of surfacing as "want read".
  SSL_CTX_set_mode(context_, SSL_MODE_AUTO_RETRY);
  ERR_clear_error();
  if (!options.CipherList().empty() &&
      SSL_CTX_set_cipher_list(context_, options.CipherList().c_str()) != 1) {
    ERR_clear_error();
    SSL_CTX_free(context_);
    throw EIdOSSLSettingCipherError(kSettingCipherMessage);
  }
  // The chain must verify up to an anchor of the system's trust store or
  // the extra ones.
  if (!ConfigurePeerVerification(context_, {options.RootCertFile(), options.VerifyDirs()})) {
    SSL_CTX_free(context_);
    RaiseCreatingContextError();
  }
  ERR_clear_error();
}

TIdSSLContext::~TIdSSLContext() { SSL_CTX_free(context_); }

}  // namespace brindleport
