#include "transport/tls/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>

#include "transport/tls/system_trust.h"

namespace brindleport {
namespace {

void AddExtraAnchors(X509_STORE* store, const ExtraTrustAnchors& extra) {
  if (extra.file.empty() && extra.dirs.empty()) return;
  // A file or directory that cannot be read adds nothing, which can only
  // make verification fail.
  X509_STORE_load_locations(store, extra.file.empty() ? nullptr : extra.file.c_str(),
                            extra.dirs.empty() ? nullptr : extra.dirs.c_str());
}

// The library's default verify paths (the bundle file read in full, the
// directory and any default store searched on demand) plus the extra anchors.
X509_STORE* MakeDefaultPathsStore(const ExtraTrustAnchors& extra) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  AddExtraAnchors(store, extra);
  // Windows keeps its roots in a store of its own.
  AddSystemTrust(store);
  return store;
}

// What a context's verification keeps besides its own store; it lives as
// long as the context. Contexts may be shared between threads.
class TrustState {
 public:
  explicit TrustState(ExtraTrustAnchors extra) : extra_(std::move(extra)) {}
  ~TrustState() { X509_STORE_free(default_paths_store_); }
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;

  bool DefaultPathsLoaded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return default_paths_store_ != nullptr;
  }

  // Made on first use, then kept: the bundle file is parsed at most once.
  X509_STORE* DefaultPathsStore() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (default_paths_store_ == nullptr) default_paths_store_ = MakeDefaultPathsStore(extra_);
    return default_paths_store_;
  }

 private:
  const ExtraTrustAnchors extra_;
  std::mutex mutex_;
  X509_STORE* default_paths_store_ = nullptr;
};

void FreeTrustState(void* /*parent*/, void* state, CRYPTO_EX_DATA* /*data*/, int /*index*/,
                    long /*argl*/, void* /*argp*/) {
  delete static_cast<TrustState*>(state);
}

// The context's slot for its TrustState; -1 when none could be had.
int TrustStateIndex() {
  static const int index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr,
                                                   nullptr, FreeTrustState);
  return index;
}

// Verifies the chain `first` was given against `store`, as the TLS library
// set `first` up (its parameters: purpose, host name, security level; its
// connection and callback), and hands the verdict, error and chain back to
// `first`, where the library reads them.
int VerifyAgainst(X509_STORE* store, X509_STORE_CTX* first) {
  X509_STORE_CTX* again = X509_STORE_CTX_new();
  if (again == nullptr || X509_STORE_CTX_init(again, store, X509_STORE_CTX_get0_cert(first),
                                              X509_STORE_CTX_get0_untrusted(first)) != 1) {
    X509_STORE_CTX_free(again);
    return 0;
  }
  const int ssl_index = SSL_get_ex_data_X509_STORE_CTX_idx();
  X509_STORE_CTX_set_ex_data(again, ssl_index, X509_STORE_CTX_get_ex_data(first, ssl_index));
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again), X509_STORE_CTX_get0_param(first));
  X509_STORE_CTX_set_verify_cb(again, X509_STORE_CTX_get_verify_cb(first));
  const int verdict = X509_verify_cert(again);
  X509_STORE_CTX_set_error(first, X509_STORE_CTX_get_error(again));
  X509_STORE_CTX_set_error_depth(first, X509_STORE_CTX_get_error_depth(again));
  X509_STORE_CTX_set0_verified_chain(first, X509_STORE_CTX_get1_chain(again));
  X509_STORE_CTX_free(again);
  return verdict;
}

// Stands in for the library's chain verification. The directory alone
// decides when it holds an anchor for the chain; otherwise the default
// verify paths decide, so nothing they reject is accepted.
int VerifyChain(X509_STORE_CTX* context, void* state) {
  // The directory's misses must not reach the handshake's error report.
  ERR_set_mark();
  const int verdict = X509_verify_cert(context);
  ERR_pop_to_mark();
  if (verdict > 0) return verdict;
  X509_STORE* store = static_cast<TrustState*>(state)->DefaultPathsStore();
  if (store == nullptr) return verdict;
  return VerifyAgainst(store, context);
}

}  // namespace

bool ConfigurePeerVerification(SSL_CTX* context, const ExtraTrustAnchors& extra) {
  const int index = TrustStateIndex();
  if (index < 0) return false;
  // SSL_CERT_DIR when set, else the built-in directory. Nothing is read
  // here: the lookup opens one hash-named file per issuer name it is asked.
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directory == nullptr) return false;
  X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  AddExtraAnchors(store, extra);

  auto state = std::make_unique<TrustState>(extra);
  auto* previous = static_cast<TrustState*>(SSL_CTX_get_ex_data(context, index));
  if (SSL_CTX_set_ex_data(context, index, state.get()) != 1) return false;
  SSL_CTX_set_cert_verify_callback(context, VerifyChain, state.release());
  delete previous;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return true;
}

bool DefaultVerifyPathsLoaded(const SSL_CTX* context) {
  const int index = TrustStateIndex();
  if (index < 0) return false;
  auto* state = static_cast<TrustState*>(SSL_CTX_get_ex_data(context, index));
  return state != nullptr && state->DefaultPathsLoaded();
}

}  // namespace brindleport
