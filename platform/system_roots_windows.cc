// The Windows "ROOT" system store: the certificates the system trusts for
// server authentication.
#include <windows.h>
#include <wincrypt.h>

#include "platform/system_roots.h"

namespace brindleport {
namespace {

// crypt32.dll is not one of the DLLs that Windows always takes from its own
// directory, and the program's folder is writable by the account that runs
// it (for the log): imported, a crypt32.dll placed there would be loaded,
// also into a run an administrator starts. So it is loaded from System32
// alone, on first use.
struct Crypt32 {
  decltype(&CertOpenStore) open_store = nullptr;
  decltype(&CertFindCertificateInStore) find_certificate = nullptr;
  decltype(&CertCloseStore) close_store = nullptr;
};

template <typename Function>
Function Resolve(HMODULE module, const char* name) {
  // Through the generic function type, which converts to any other.
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const Crypt32& LoadCrypt32() {
  static const Crypt32 functions = [] {
    Crypt32 loaded;
    const HMODULE module = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return loaded;
    loaded.open_store = Resolve<decltype(&CertOpenStore)>(module, "CertOpenStore");
    loaded.find_certificate =
        Resolve<decltype(&CertFindCertificateInStore)>(module, "CertFindCertificateInStore");
    loaded.close_store = Resolve<decltype(&CertCloseStore)>(module, "CertCloseStore");
    return loaded;
  }();
  return functions;
}

}  // namespace

bool HasSystemRootStore() { return true; }

std::vector<std::string> SystemRootCertificates(std::string_view subject) {
  std::vector<std::string> found;
  if (subject.empty()) return found;
  const Crypt32& crypt32 = LoadCrypt32();
  // Without the library nothing is trusted from the store.
  if (!crypt32.open_store || !crypt32.find_certificate || !crypt32.close_store) return found;
  // Opened for each lookup (a chain needs one or two), so a root the user
  // adds or removes counts from the next connection on. When it cannot be
  // opened nothing is trusted from it.
  const HCERTSTORE store = crypt32.open_store(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      L"ROOT");
  if (store == nullptr) return found;
  CERT_NAME_BLOB name{static_cast<DWORD>(subject.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(subject.data()))};
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = crypt32.find_certificate(store, X509_ASN_ENCODING, 0,
                                                 CERT_FIND_SUBJECT_NAME, &name,
                                                 certificate)) != nullptr) {
    found.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                       certificate->cbCertEncoded);
  }
  crypt32.close_store(store, 0);
  return found;
}

}  // namespace brindleport
