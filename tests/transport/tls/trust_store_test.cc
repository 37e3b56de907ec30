// Which servers are trusted, and when the CA bundle file is read: the system
// trust store stood in for by temporary directories and files named through
// SSL_CERT_DIR and SSL_CERT_FILE, against the TLS test server.
#include "transport/tls/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/support/test_system.h"
#include "tests/transport/tls/test_pki.h"
#include "tests/transport/tls/tls_test_server.h"
#include "transport/tls/ssl_context.h"
#include "transport/tls/ssl_socket.h"
#include "transport/tls/tls_exceptions.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;
using testing::TestPki;
using testing::TlsServerSession;
using testing::TlsServerSettings;
using testing::TlsTestServer;

constexpr int kTimeoutMs = 3000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The name a hashed CA directory files a certificate under: the hash of
// its subject name, then ".0" (what `openssl rehash` links).
std::string HashName(const std::string& cert_file) {
  FILE* in = std::fopen(cert_file.c_str(), "r");
  if (in == nullptr) return "unreadable";
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  char name[32] = "unparsable";
  if (cert != nullptr) std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// Sets or removes an environment variable until the end of the scope. Only
// changed while no other thread of the test runs.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      test::SetEnvironment(name, *value);
    } else {
      test::UnsetEnvironment(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      test::SetEnvironment(name_, *old_);
    } else {
      test::UnsetEnvironment(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a stand-in trust location holds.
enum class Holds {
  kMissing,     // no such file or directory
  kOther,       // only a certificate that is no issuer here
  kCa,          // the test CA (and the other certificate)
  kCaUnhashed,  // directory only: the test CA under a plain name, no hash link
};

class TrustStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    root_ = fs::path(pki_->Directory()) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A hashed CA directory as update-ca-certificates leaves it: PEM files
  // and links named by subject hash.
  std::string MakeDirectory(const std::string& name, Holds holds) {
    const fs::path dir = root_ / name;
    if (holds == Holds::kMissing) return dir.string();
    fs::create_directories(dir);
    AddToDirectory(dir, "other.pem", pki_->SelfSigned().cert_file, true);
    if (holds == Holds::kCa || holds == Holds::kCaUnhashed) {
      AddToDirectory(dir, "test-ca.pem", pki_->CaCertFile(), holds == Holds::kCa);
    }
    return dir.string();
  }

  // A bundle file: PEM certificates one after another.
  std::string MakeBundle(const std::string& name, Holds holds) {
    const fs::path file = root_ / name;
    if (holds == Holds::kMissing) return file.string();
    std::ofstream out(file, std::ios::binary);
    out << ReadFile(pki_->SelfSigned().cert_file);
    if (holds == Holds::kCa) out << ReadFile(pki_->CaCertFile());
    return file.string();
  }

  // One client handshake of `context` with a test server presenting
  // `identity`; on failure `*failure` gets the class name and message.
  static bool Handshake(const TIdSSLContext& context, const testing::TestIdentity& identity,
                        std::string* failure = nullptr) {
    TlsServerSettings settings;
    settings.identity = identity;
    TlsTestServer server(settings, [](TlsServerSession& s) { s.Write("220 ok\r\n"); });
    SocketHandle socket = kInvalidSocket;
    bool timed_out = false;
    if (CreateTcpSocket(SocketFamily::kIPv4, &socket) != 0 ||
        ConnectSocket(socket, SocketFamily::kIPv4, "127.0.0.1", server.Port(), kTimeoutMs,
                      &timed_out) != 0 ||
        timed_out) {
      ADD_FAILURE() << "no TCP connection to the test server";
      CloseSocket(socket);
      return false;
    }
    bool trusted = false;
    {
      TIdSSLSocket tls(context, socket, kTimeoutMs);
      try {
        tls.Connect("localhost");
        trusted = true;
      } catch (const Exception& e) {
        if (failure != nullptr) *failure = std::string(e.ClassName()) + ": " + e.Message();
      }
      tls.Shutdown();
    }
    CloseSocket(socket);
    EXPECT_EQ(server.Finish().handshake_done, trusted);
    return trusted;
  }

  static TestPki* pki_;
  fs::path root_;

 private:
  void AddToDirectory(const fs::path& dir, const std::string& name, const std::string& from,
                      bool hash_link) {
    fs::copy_file(from, dir / name);
    if (!hash_link) return;
#ifdef _WIN32
    // No links for ordinary accounts on Windows: rehashing copies there.
    fs::copy_file(from, dir / HashName(from));
#else
    fs::create_symlink(name, dir / HashName(from));
#endif
  }
};

TestPki* TrustStoreTest::pki_ = nullptr;

TEST_F(TrustStoreTest, TheDirectoryDecidesAndTheBundleFileIsReadOnlyWhenItCannot) {
  const std::optional<std::string> unset;
  const struct {
    const char* name;
    std::optional<Holds> directory;  // SSL_CERT_DIR; unset: the system's
    std::optional<Holds> bundle;     // SSL_CERT_FILE; unset: the system's
    bool trusted;
    bool bundle_read;
  } rows[] = {
      {"trusted through the directory", Holds::kCa, Holds::kOther, true, false},
      {"trusted only through the bundle file (no hash links)", Holds::kCaUnhashed, Holds::kCa,
       true, true},
      {"in neither: untrusted", Holds::kOther, Holds::kOther, false, true},
      {"SSL_CERT_FILE alone names the file that holds the CA", std::nullopt, Holds::kCa, true,
       true},
      {"SSL_CERT_DIR alone names the directory that holds the CA", Holds::kCa, std::nullopt, true,
       false},
      {"neither location present", Holds::kMissing, Holds::kMissing, false, true},
      {"neither variable set: the system store lacks the test CA", std::nullopt, std::nullopt,
       false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(n++);
    std::optional<std::string> dir, file;
    if (row.directory) dir = MakeDirectory("dir" + tag, *row.directory);
    if (row.bundle) file = MakeBundle("bundle" + tag + ".pem", *row.bundle);
    // Set before the server thread starts, restored after it has ended.
    ScopedEnv dir_env("SSL_CERT_DIR", dir);
    ScopedEnv file_env("SSL_CERT_FILE", file);
    // As the program makes it: no extra anchors.
    const TIdSSLContext context{TIdSSLOptions()};
    EXPECT_EQ(Handshake(context, pki_->Server()), row.trusted);
    EXPECT_EQ(DefaultVerifyPathsLoaded(context.Get()), row.bundle_read);
  }
}

// The second verification, against the default verify paths, checks the
// same host name and reports the library's usual error.
TEST_F(TrustStoreTest, ATrustedCaDoesNotMakeACertificateForAnotherHostPass) {
  for (Holds directory : {Holds::kCa, Holds::kCaUnhashed}) {
    SCOPED_TRACE(directory == Holds::kCa ? "directory holds the CA" : "bundle holds the CA");
    const std::string tag = std::to_string(static_cast<int>(directory));
    ScopedEnv dir_env("SSL_CERT_DIR", MakeDirectory("dir" + tag, directory));
    ScopedEnv file_env("SSL_CERT_FILE", MakeBundle("bundle" + tag + ".pem", Holds::kCa));
    const TIdSSLContext context{TIdSSLOptions()};
    std::string failure;
    EXPECT_FALSE(Handshake(context, pki_->OtherHost(), &failure));
    EXPECT_TRUE(DefaultVerifyPathsLoaded(context.Get()));
    EXPECT_EQ(failure, std::string("EIdOSSLUnderlyingCryptoError: ") + kConnectMessage +
                           "\r\nerror:0A000086:SSL routines::certificate verify failed");
  }
}

// The bundle file is parsed once per context, however many handshakes need it.
TEST_F(TrustStoreTest, OneContextReadsTheBundleFileOnceAndKeepsItsVerdicts) {
  ScopedEnv dir_env("SSL_CERT_DIR", MakeDirectory("dir", Holds::kOther));
  const std::string bundle = MakeBundle("bundle.pem", Holds::kCa);
  ScopedEnv file_env("SSL_CERT_FILE", bundle);
  const TIdSSLContext context{TIdSSLOptions()};
  EXPECT_TRUE(Handshake(context, pki_->Server()));
  EXPECT_TRUE(DefaultVerifyPathsLoaded(context.Get()));
  fs::remove(bundle);
  EXPECT_TRUE(Handshake(context, pki_->Server())) << "the bundle file was read again";
}

#ifdef _WIN32
// The test CA in the current user's "ROOT" system store for as long as the
// object lives. The store is written when its handle closes, so each change
// is made through a handle of its own.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(const std::string& cert_file) {
    FILE* in = std::fopen(cert_file.c_str(), "r");
    X509* cert = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in != nullptr) std::fclose(in);
    unsigned char* der = nullptr;
    const int length = cert != nullptr ? i2d_X509(cert, &der) : 0;
    X509_free(cert);
    if (length > 0) der_.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    if (der_.empty()) return;
    const HCERTSTORE store = OpenUserRoot();
    if (store == nullptr) return;
    added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, Der(), Size(),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) == TRUE;
    CertCloseStore(store, 0);
  }
  ~ScopedSystemRoot() {
    if (!added_) return;
    const HCERTSTORE store = OpenUserRoot();
    if (store == nullptr) return;
    PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, Der(), Size());
    PCCERT_CONTEXT found =
        ours != nullptr ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                     CERT_FIND_EXISTING, ours, nullptr)
                        : nullptr;
    // Deleting frees the found context.
    if (found != nullptr) CertDeleteCertificateFromStore(found);
    if (ours != nullptr) CertFreeCertificateContext(ours);
    CertCloseStore(store, 0);
  }
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

  bool added() const { return added_; }

 private:
  static HCERTSTORE OpenUserRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  }
  const BYTE* Der() const { return reinterpret_cast<const BYTE*>(der_.data()); }
  DWORD Size() const { return static_cast<DWORD>(der_.size()); }

  std::string der_;
  bool added_ = false;
};

// Windows keeps its roots in the "ROOT" system store, which the library does
// not read: it is searched beside SSL_CERT_FILE and SSL_CERT_DIR, and a CA
// in none of them is refused like any unknown issuer.
TEST_F(TrustStoreTest, TheWindowsRootStoreIsTrustedBesideTheNamedLocations) {
  if (!test::RunningOnWine()) {
    GTEST_SKIP() << "adding a root to the user's store asks the user to confirm on Windows";
  }
  const std::optional<std::string> unset;
  const std::string without_ca = MakeBundle("other.pem", Holds::kOther);
  {
    ScopedEnv dir_env("SSL_CERT_DIR", unset);
    ScopedEnv file_env("SSL_CERT_FILE", unset);
    const TIdSSLContext context{TIdSSLOptions()};
    std::string failure;
    EXPECT_FALSE(Handshake(context, pki_->Server(), &failure)) << "trusted with no store";
    EXPECT_EQ(failure, std::string("EIdOSSLUnderlyingCryptoError: ") + kConnectMessage +
                           "\r\nerror:0A000086:SSL routines::certificate verify failed");
  }
  ScopedSystemRoot root(pki_->CaCertFile());
  ASSERT_TRUE(root.added());
  const struct {
    const char* name;
    std::optional<std::string> file;
  } rows[] = {
      {"neither variable set", unset},
      {"SSL_CERT_FILE names a bundle without the CA", without_ca},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv dir_env("SSL_CERT_DIR", unset);
    ScopedEnv file_env("SSL_CERT_FILE", row.file);
    const TIdSSLContext context{TIdSSLOptions()};
    EXPECT_TRUE(Handshake(context, pki_->Server()));
    // The store decides the chain it knows, not the host name.
    std::string failure;
    EXPECT_FALSE(Handshake(context, pki_->OtherHost(), &failure));
    EXPECT_EQ(failure, std::string("EIdOSSLUnderlyingCryptoError: ") + kConnectMessage +
                           "\r\nerror:0A000086:SSL routines::certificate verify failed");
  }
}
#endif

}  // namespace
}  // namespace brindleport
