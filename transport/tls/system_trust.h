// Trust in the operating system's own root store where the TLS library does
// not read it itself (Windows): the store is searched by subject name each
// time verification needs an issuer, so a chain costs only its own roots.
// Internal to the TLS channel.
#ifndef BRINDLEPORT_TRANSPORT_TLS_SYSTEM_TRUST_H_
#define BRINDLEPORT_TRANSPORT_TLS_SYSTEM_TRUST_H_

#include <openssl/x509_vfy.h>

namespace brindleport {

// Adds the system's root store to `store`, beside what is already
// there (SSL_CERT_FILE, SSL_CERT_DIR). Does nothing on systems whose trust is
// the library's default paths. A store that cannot be read adds nothing, so
// verification then fails; it never turns verification off.
void AddSystemTrust(X509_STORE* store);

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_SYSTEM_TRUST_H_
