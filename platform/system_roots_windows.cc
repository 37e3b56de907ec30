// The Windows "ROOT" system store: the certificates the system trusts for
// server authentication.
#include <windows.h>
#include <wincrypt.h>

#include "platform/system_roots.h"

namespace brindleport {
namespace {

// Opened once and kept for the life of the process; null when it cannot be
// opened (then nothing is trusted from it).
HCERTSTORE RootStore() {
  static const HCERTSTORE store = CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      L"ROOT");
  return store;
}

}  // namespace

bool HasSystemRootStore() { return true; }

std::vector<std::string> SystemRootCertificates(std::string_view subject) {
  std::vector<std::string> found;
  const HCERTSTORE store = RootStore();
  if (store == nullptr || subject.empty()) return found;
  CERT_NAME_BLOB name{static_cast<DWORD>(subject.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(subject.data()))};
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                   CERT_FIND_SUBJECT_NAME, &name,
                                                   certificate)) != nullptr) {
    found.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                       certificate->cbCertEncoded);
  }
  return found;
}

}  // namespace brindleport
