#include "transport/tls/system_trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "platform/system_roots.h"

namespace brindleport {
namespace {

// Finds the roots named `name`, adds them to the store (which caches them for
// later lookups) and hands one back to the verifier.
int LookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* result) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  if (length <= 0) return 0;
  const std::string subject(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);

  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const std::string& encoded : SystemRootCertificates(subject)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(encoded.size()));
    if (certificate == nullptr) continue;
    // Adding a certificate the store already holds is no failure here.
    if (X509_STORE_add_cert(store, certificate) == 1) added = true;
    X509_free(certificate);
  }
  if (!added || X509_STORE_lock(store) != 1) return 0;
  // The caller takes its own reference to what `result` names, as it does
  // with the library's own lookups: `result` borrows the store's certificate.
  int found = 0;
  X509_OBJECT* kept =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* certificate = kept != nullptr ? X509_OBJECT_get0_X509(kept) : nullptr;
  if (certificate != nullptr && X509_OBJECT_set1_X509(result, certificate) == 1) {
    X509_free(certificate);
    found = 1;
  }
  X509_STORE_unlock(store);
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
