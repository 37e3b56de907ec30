// Process-wide start of the TLS library. Internal to the TLS channel.
#ifndef BRINDLEPORT_TRANSPORT_TLS_OPENSSL_LIBRARY_H_
#define BRINDLEPORT_TRANSPORT_TLS_OPENSSL_LIBRARY_H_

#include <openssl/bio.h>

namespace brindleport {

// Initialises the library once per process, under a lock, and returns the
// socket I/O method that TLS connections read and write through. Later calls
// return at once. Throws EIdOSSLCouldNotLoadSSLLibrary when initialisation
// fails; the next call then tries again.
const BIO_METHOD* LoadOpenSSLLibrary();

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_OPENSSL_LIBRARY_H_
