/*
 * Keeps a local certificate authority and a server certificate for the local HTTPS service in one
 * folder, using OpenSSL. Ensure creates the folder and then asks ensureCa for the authority: it is
 * loaded when both of its files exist, and otherwise a new self-signed P-256 authority is made and
 * written. The leaf pair is then either read back and checked with serverCert, or issued by that
 * authority, written, and checked the same way. Every OpenSSL object is held in a unique_ptr with
 * Deleter, so each early return frees what was built so far.
 */
#include "cert/cert.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "core/files.h"

namespace bw::cert {
namespace {

// Binds an OpenSSL free function into a deleter type, so unique_ptr can release each kind of
// OpenSSL object.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The oldest queued OpenSSL error as text, and the queue cleared.
std::string sslError(std::string_view what) {
  // Only the oldest error code is kept, and the rest of the queue is cleared so a later call does
  // not report stale errors. With an empty queue the text is `what` alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

// stat follows links and succeeds for any kind of entry, so a folder at one of these names also
// counts as present.
bool fileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The DER content of the first PEM block of `text`, whatever its type.
Result<std::string> firstPemBlock(const std::string& text) {
  // A read-only memory BIO over the string's bytes; the string must outlive it, which holds
  // because both are local to this call.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_read_bio allocates name, header and data itself. On failure the queue is cleared and only
  // a generic message is returned.
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return fail("no PEM block");
  }
  // The DER bytes are copied out first, because the three OpenSSL buffers are freed right after.
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<X509Ptr> parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 reads one certificate from the start of the buffer; any bytes after it are not
  // examined.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return fail(sslError("x509: malformed certificate"));
  }
  return cert;
}

Result<PKeyPtr> parseEcKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Asking for EVP_PKEY_EC makes a key of any other type fail here.
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    return fail(sslError("x509: failed to parse EC private key"));
  }
  return key;
}

Result<PKeyPtr> generateKey() {
  // Every key made here, for the authority and for the leaf, is on the P-256 curve.
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return fail(sslError("generate key"));
  }
  return key;
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return fail(sslError("encode certificate"));
  }
  char* data = nullptr;
  // The returned pointer refers into the BIO's own memory, so it is copied into a string before
  // `bio` is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// SEC 1 ("EC PRIVATE KEY") PEM of an EC key.
Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Writes the key unencrypted (no cipher, no password), which is why callers save it with mode
  // 0600.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(sslError("encode key"));
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// `now` moved by whole calendar years, in UTC.
std::time_t addYears(std::time_t now, int years) {
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // timegm normalises out-of-range dates; for example 29 February plus one year becomes 1 March.
  parts.tm_year += years;
  return ::timegm(&parts);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // With no configuration database, each extension value must be complete in itself.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets values such as "hash" and "keyid:always" find the key
  // identifiers they need.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    return false;
  }
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// One extension to add: its OpenSSL NID and its value in OpenSSL's configuration syntax.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` with the given subject, issued by `issuer` (itself
// when null) and signed with `signer`.
Result<X509Ptr> issue(EVP_PKEY* key, const char* organisation, const char* commonName, X509* issuer,
                      EVP_PKEY* signer, int years, std::initializer_list<Extension> extensions) {
  X509Ptr cert(X509_new());
  if (!cert) {
    return fail(sslError("create certificate"));
  }
  // The 16 random bytes are read as an unsigned big-endian number, so the serial is never
  // negative.
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
    return fail(sslError("random serial"));
  }
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  const std::time_t now = std::time(nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The && chain stops at the first failing step. Version 2 is X.509 v3. Without an issuer, the
  // certificate's own subject becomes its issuer name. notBefore is set one hour in the past, so a
  // peer whose clock is up to an hour behind still accepts it.
  const bool ok =
      serial && X509_set_version(cert.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organisation), -1,
                                 -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), addYears(now, years)) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) {
    return fail(sslError("create certificate"));
  }
  for (const auto& extension : extensions) {
    // A self-signed certificate serves as its own issuer context for the extension values.
    if (!addExtension(cert.get(), issuer ? issuer : cert.get(), extension.nid, extension.value)) {
      return fail(sslError("create certificate"));
    }
  }
  // X509_sign returns the signature size on success and 0 on failure.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) {
    return fail(sslError("sign certificate"));
  }
  return cert;
}

// An authority's certificate and its private key, kept together for signing leaves.
struct Authority {
  X509Ptr cert;
  PKeyPtr key;
};

// Both files are read before either is parsed, so a read error is reported with its own cause.
Result<Authority> loadCa(const std::filesystem::path& certPath, const std::filesystem::path& keyPath) {
  auto certText = readFile(certPath);
  if (!certText) {
    return std::unexpected(certText.error());
  }
  auto keyText = readFile(keyPath);
  if (!keyText) {
    return std::unexpected(keyText.error());
  }
  // Both PEM blocks are extracted before either result is checked, so a bad certificate or bad key
  // gives the same "bad CA PEM".
  auto certDer = firstPemBlock(*certText);
  auto keyDer = firstPemBlock(*keyText);
  if (!certDer || !keyDer) {
    return fail("bad CA PEM");
  }
  auto cert = parseCertificate(*certDer);
  if (!cert) {
    return std::unexpected(cert.error());
  }
  // The authority key must be EC; any other key type fails to load.
  auto key = parseEcKey(*keyDer);
  if (!key) {
    return std::unexpected(key.error());
  }
  return Authority{std::move(*cert), std::move(*key)};
}

// Valid for 10 years. pathlen:0 means this authority may sign only end-entity certificates, not
// further authorities.
Result<Authority> createCa(const std::filesystem::path& certPath, const std::filesystem::path& keyPath) {
  auto key = generateKey();
  if (!key) {
    return std::unexpected(key.error());
  }
  auto cert = issue(key->get(), "Brackenwatcher", "Brackenwatcher Agent Local CA", nullptr, key->get(), 10,
                    {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
  if (!cert) {
    return std::unexpected(cert.error());
  }
  auto certText = certPem(cert->get());
  auto keyText = keyPem(key->get());
  if (!certText || !keyText) {
    // Reports whichever encoding failed, checking the certificate first.
    return std::unexpected(certText ? keyText.error() : certText.error());
  }
  // The certificate is written before the key. If the key write fails, only one file exists, and
  // ensureCa will then create a new authority on the next run.
  if (auto written = writeFileAtomic(certPath, *certText, 0644); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = writeFileAtomic(keyPath, *keyText, 0600); !written) {
    return std::unexpected(written.error());
  }
  return Authority{std::move(*cert), std::move(*key)};
}

Result<Authority> ensureCa(const std::filesystem::path& dir) {
  const auto certPath = dir / kCaCertFile;
  const auto keyPath = dir / kCaKeyFile;
  // Both files must exist. If either one is missing, a new authority is created and replaces the
  // one that remains.
  if (fileExists(certPath) && fileExists(keyPath)) {
    return loadCa(certPath, keyPath);
  }
  return createCa(certPath, keyPath);
}

// Checks that the two PEM texts parse and hold a matching certificate and key.
Result<ServerCert> serverCert(std::string certText, std::string keyText) {
  // The two texts are taken by value so the checked strings can be moved into the result without
  // copying.
  BioPtr certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
  BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return fail(sslError("tls: failed to find any PEM data in certificate input"));
  }
  // Unlike parseEcKey, any key type is accepted at this point; whether it fits is decided by the
  // check below.
  PKeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return fail(sslError("tls: failed to find any PEM data in key input"));
  }
  // Fails when the key's public part is not the one inside the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return fail(sslError("tls: private key does not match public key"));
  }
  return ServerCert{std::move(certText), std::move(keyText)};
}

}  // namespace

// The folder is created first, since every file used below lives in it.
Result<Ensured> Ensure(const std::filesystem::path& dir) {
  if (auto made = makeDirs(dir, 0755); !made) {
    return std::unexpected(made.error());
  }
  auto ca = ensureCa(dir);
  if (!ca) {
    return wrap("ensure CA", ca.error());
  }
  const auto leafCertPath = dir / kLeafCertFile;
  const auto leafKeyPath = dir / kLeafKeyFile;
  // An existing leaf pair is reused after the parse and match check, with `created` false.
  if (fileExists(leafCertPath) && fileExists(leafKeyPath)) {
    auto certText = readFile(leafCertPath);
    if (!certText) {
      return std::unexpected(certText.error());
    }
    auto keyText = readFile(leafKeyPath);
    if (!keyText) {
      return std::unexpected(keyText.error());
    }
    auto tls = serverCert(std::move(*certText), std::move(*keyText));
    if (!tls) {
      return std::unexpected(tls.error());
    }
    return Ensured{std::move(*tls), leafCertPath, false};
  }

  auto key = generateKey();
  if (!key) {
    return std::unexpected(key.error());
  }
  auto leaf = issue(key->get(), "Brackenwatcher Agent", "localhost", ca->cert.get(), ca->key.get(), 2,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_authority_key_identifier, "keyid:always"},
                     {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"}});
  if (!leaf) {
    return std::unexpected(leaf.error());
  }
  auto certText = certPem(leaf->get());
  auto keyText = keyPem(key->get());
  if (!certText || !keyText) {
    return std::unexpected(certText ? keyText.error() : certText.error());
  }
  if (auto written = writeFileAtomic(leafCertPath, *certText, 0644); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = writeFileAtomic(leafKeyPath, *keyText, 0600); !written) {
    return std::unexpected(written.error());
  }
  // The freshly encoded PEM passes through the same check as a loaded pair, so both paths return
  // equally verified data.
  auto tls = serverCert(std::move(*certText), std::move(*keyText));
  if (!tls) {
    return std::unexpected(tls.error());
  }
  return Ensured{std::move(*tls), leafCertPath, true};
}

// Only checks that the authority's certificate file exists; nothing is installed anywhere.
Result<void> TrustCA(const std::filesystem::path& dir, bool /*machineWide*/) {
  if (!fileExists(dir / kCaCertFile)) {
    return fail("CA not generated yet");
  }
  return {};
}

}  // namespace bw::cert
