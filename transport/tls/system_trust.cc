#include "transport/tls/system_trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string>

#include "platform/system_roots.h"

namespace brindleport {
namespace {

// Finds the roots named `name`, adds them to the store (which caches them for
// later lookups) and hands the first back to the verifier.
int LookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* result) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  if (length <= 0) return 0;
  const std::string subject(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);

  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  int found = 0;
  for (const std::string& encoded : SystemRootCertificates(subject)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(encoded.size()));
    if (certificate == nullptr) continue;
    // Adding a certificate the store already holds is no failure here.
    X509_STORE_add_cert(store, certificate);
    if (found == 0 && X509_OBJECT_set1_X509(result, certificate) == 1) found = 1;
    X509_free(certificate);
  }
  return found;
}

X509_LOOKUP_METHOD* SystemLookupMethod() {
  // Made once and kept for the life of the process, like the library.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("brindleport system roots");
    if (made != nullptr) X509_LOOKUP_meth_set_get_by_subject(made, LookUpBySubject);
    return made;
  }();
  return method;
}

}  // namespace

void AddSystemTrust(X509_STORE* store) {
  if (!HasSystemRootStore()) return;
  X509_LOOKUP_METHOD* method = SystemLookupMethod();
  if (method == nullptr) return;
  X509_STORE_add_lookup(store, method);
}

}  // namespace brindleport
