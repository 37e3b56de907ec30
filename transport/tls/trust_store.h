// Peer verification for a client context, against the system's trust store
// as the library's default verify paths define it: the hashed CA directory
// and the CA bundle file, each replaced by SSL_CERT_DIR or SSL_CERT_FILE
// when that variable is set, plus any extra anchors the caller names.
//
// Loading costs what the chain needs, not what the store holds. A chain is
// first verified against the directory alone, where the library reads one
// hash-named file per issuer it looks for. Only when that fails is the
// bundle file read (every certificate in it parsed, once per context) and
// the chain verified again exactly as the default verify paths would: that
// second verdict is final. Internal to the TLS channel; any client context
// of the program (SMTP or HTTPS) is set up through it.
#ifndef BRINDLEPORT_TRANSPORT_TLS_TRUST_STORE_H_
#define BRINDLEPORT_TRANSPORT_TLS_TRUST_STORE_H_

#include <openssl/ssl.h>

#include <string>

namespace brindleport {

// Anchors trusted besides the system's: a PEM file and a list of hashed
// directories (':'-separated); empty adds nothing.
struct ExtraTrustAnchors {
  std::string file;
  std::string dirs;
};

// Makes `context` verify every peer's chain (SSL_VERIFY_PEER, the library's
// default depth) against the system's trust store and `extra`. The host name
// to match is set per connection. Returns false, with the library's error
// queued, when the context could not be set up.
bool ConfigurePeerVerification(SSL_CTX* context, const ExtraTrustAnchors& extra);

// True once a verification of `context` has needed the default verify paths
// (and so read the bundle file). For tests and diagnostics.
bool DefaultVerifyPathsLoaded(const SSL_CTX* context);

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_TRUST_STORE_H_
