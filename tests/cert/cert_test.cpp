#include "cert/cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace bw::cert {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

testing::Finished openssl(const std::vector<std::string>& args) { return testing::run("/usr/bin/openssl", args); }

TEST(Cert, FirstStartCreatesTheFourFiles) {
  TempDir dir;
  const auto certs = dir / "certs";
  const auto ensured = Ensure(certs);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  EXPECT_TRUE(ensured->created);
  EXPECT_EQ(ensured->leafPath, certs / kLeafCertFile);
  EXPECT_EQ(modeOf(certs), 0755u);
  EXPECT_EQ(modeOf(certs / kCaCertFile), 0644u);
  EXPECT_EQ(modeOf(certs / kCaKeyFile), 0600u);
  EXPECT_EQ(modeOf(certs / kLeafCertFile), 0644u);
  EXPECT_EQ(modeOf(certs / kLeafKeyFile), 0600u);
  EXPECT_TRUE(readText(certs / kCaCertFile).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(readText(certs / kCaKeyFile).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(readText(certs / kLeafKeyFile).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(ensured->tls.certPem, readText(certs / kLeafCertFile));
  EXPECT_EQ(ensured->tls.keyPem, readText(certs / kLeafKeyFile));
  EXPECT_TRUE(TrustCA(certs, false).has_value());
}

TEST(Cert, CertificatesCarryTheirSubjectsAndExtensions) {
  TempDir dir;
  ASSERT_TRUE(Ensure(dir.path()).has_value());
  const auto ca = openssl({"x509", "-in", (dir / kCaCertFile).string(), "-noout", "-subject", "-issuer", "-ext",
                           "basicConstraints,keyUsage", "-text"});
  EXPECT_NE(ca.out.find("subject=O = Brackenwatcher, CN = Brackenwatcher Agent Local CA\n"), std::string::npos) << ca.out;
  EXPECT_NE(ca.out.find("issuer=O = Brackenwatcher, CN = Brackenwatcher Agent Local CA\n"), std::string::npos);
  EXPECT_NE(ca.out.find("CA:TRUE, pathlen:0"), std::string::npos);
  EXPECT_NE(ca.out.find("Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_NE(ca.out.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(ca.out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);

  const auto leaf = openssl({"x509", "-in", (dir / kLeafCertFile).string(), "-noout", "-subject", "-issuer", "-text"});
  EXPECT_NE(leaf.out.find("subject=O = Brackenwatcher Agent, CN = localhost\n"), std::string::npos) << leaf.out;
  EXPECT_NE(leaf.out.find("issuer=O = Brackenwatcher, CN = Brackenwatcher Agent Local CA\n"), std::string::npos);
  EXPECT_NE(leaf.out.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(leaf.out.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(leaf.out.find("TLS Web Server Authentication\n"), std::string::npos);
  EXPECT_NE(leaf.out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos);

  // Validity: one hour back, 10 and 2 calendar years ahead.
  for (const auto& [file, years] : {std::pair{kCaCertFile, 10}, std::pair{kLeafCertFile, 2}}) {
    const std::string text = readText(dir / file);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    EXPECT_GE(days, years * 365 + years / 4) << file;
    EXPECT_LE(days, years * 365 + years / 4 + 1) << file;
    std::time_t now = std::time(nullptr);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &now), -1);
    std::time_t hourAgo = now - 3590;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &hourAgo), -1);
    hourAgo = now - 3610;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &hourAgo), 1);
    X509_free(cert);
    BIO_free(bio);
  }
}

TEST(Cert, LeafValidatesForTheLoopbackNamesOnly) {
  TempDir dir;
  ASSERT_TRUE(Ensure(dir.path()).has_value());
  const std::string ca = (dir / kCaCertFile).string();
  const std::string leaf = (dir / kLeafCertFile).string();
  for (const auto& check : {std::vector<std::string>{"-verify_hostname", "localhost"},
                            std::vector<std::string>{"-verify_ip", "127.0.0.1"},
                            std::vector<std::string>{"-verify_ip", "::1"}}) {
    std::vector<std::string> args{"verify", "-CAfile", ca, "-purpose", "sslserver"};
    args.insert(args.end(), check.begin(), check.end());
    args.push_back(leaf);
    const auto result = openssl(args);
    EXPECT_EQ(result.exitStatus, 0) << check[1] << result.out << result.err;
  }
  const auto other = openssl({"verify", "-CAfile", ca, "-verify_hostname", "example.com", leaf});
  EXPECT_NE(other.exitStatus, 0);
}

TEST(Cert, CaDoesNotValidateAnIntermediateBelowIt) {
  TempDir dir;
  ASSERT_TRUE(Ensure(dir.path()).has_value());
  const auto key = (dir / "inter-key.pem").string();
  const auto csr = (dir / "inter.csr").string();
  const auto inter = (dir / "inter.pem").string();
  const auto ext = (dir / "ext.cnf").string();
  writeText(ext, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
  ASSERT_EQ(openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key}).exitStatus, 0);
  ASSERT_EQ(openssl({"req", "-new", "-key", key, "-subj", "/CN=intermediate", "-out", csr}).exitStatus, 0);
  ASSERT_EQ(openssl({"x509", "-req", "-in", csr, "-CA", (dir / kCaCertFile).string(), "-CAkey",
                     (dir / kCaKeyFile).string(), "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", inter})
                .exitStatus,
            0);
  const auto leafKey = (dir / "leaf2-key.pem").string();
  const auto leafCsr = (dir / "leaf2.csr").string();
  const auto leaf = (dir / "leaf2.pem").string();
  ASSERT_EQ(openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", leafKey}).exitStatus, 0);
  ASSERT_EQ(openssl({"req", "-new", "-key", leafKey, "-subj", "/CN=localhost", "-out", leafCsr}).exitStatus, 0);
  ASSERT_EQ(openssl({"x509", "-req", "-in", leafCsr, "-CA", inter, "-CAkey", key, "-CAcreateserial", "-days", "30",
                     "-out", leaf})
                .exitStatus,
            0);
  const auto result = openssl({"verify", "-CAfile", (dir / kCaCertFile).string(), "-untrusted", inter, leaf});
  EXPECT_NE(result.exitStatus, 0) << result.out;
  EXPECT_NE((result.out + result.err).find("path length constraint exceeded"), std::string::npos)
      << result.out << result.err;
}

TEST(Cert, LaterStartsReuseTheFiles) {
  TempDir dir;
  ASSERT_TRUE(Ensure(dir.path()).has_value());
  const std::string caBefore = readText(dir / kCaCertFile);
  const std::string leafBefore = readText(dir / kLeafCertFile);
  const auto again = Ensure(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->tls.certPem, leafBefore);
  EXPECT_EQ(readText(dir / kCaCertFile), caBefore);
}

TEST(Cert, MissingCaKeyReplacesTheCaAndKeepsTheLeaf) {
  TempDir dir;
  ASSERT_TRUE(Ensure(dir.path()).has_value());
  const std::string caBefore = readText(dir / kCaCertFile);
  const std::string leafBefore = readText(dir / kLeafCertFile);
  std::filesystem::remove(dir / kCaKeyFile);
  const auto again = Ensure(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_NE(readText(dir / kCaCertFile), caBefore);
  EXPECT_TRUE(std::filesystem::exists(dir / kCaKeyFile));
  EXPECT_EQ(again->tls.certPem, leafBefore);

  // Without the leaf files a new leaf is issued by the existing CA.
  const std::string caNow = readText(dir / kCaCertFile);
  std::filesystem::remove(dir / kLeafKeyFile);
  const auto issued = Ensure(dir.path());
  ASSERT_TRUE(issued.has_value());
  EXPECT_TRUE(issued->created);
  EXPECT_EQ(readText(dir / kCaCertFile), caNow);
  EXPECT_EQ(openssl({"verify", "-CAfile", (dir / kCaCertFile).string(), (dir / kLeafCertFile).string()}).exitStatus, 0);
}

TEST(Cert, ExpiredLeafIsStillServed) {
  TempDir dir;
  ASSERT_TRUE(Ensure(dir.path()).has_value());
  // Replace the leaf with an expired self-signed pair.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  FILE* out = std::fopen((dir / kLeafCertFile).c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  BIO* keyOut = BIO_new_file((dir / kLeafKeyFile).c_str(), "w");
  PEM_write_bio_PrivateKey_traditional(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(keyOut);
  X509_free(cert);
  EVP_PKEY_free(key);

  const auto ensured = Ensure(dir.path());
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  EXPECT_FALSE(ensured->created);
  EXPECT_EQ(ensured->tls.certPem, readText(dir / kLeafCertFile));
}

TEST(Cert, BrokenFilesAreErrorsAndAreKept) {
  const struct {
    const char* caCert;
    const char* caKey;
    std::string wantPrefix;
  } cases[] = {
      {"not pem at all", "-----BEGIN X-----\nAAAA\n-----END X-----\n", "ensure CA: bad CA PEM"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "ensure CA: x509: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeText(dir / kCaCertFile, c.caCert);
    writeText(dir / kCaKeyFile, c.caKey);
    const auto ensured = Ensure(dir.path());
    ASSERT_FALSE(ensured.has_value());
    EXPECT_TRUE(ensured.error().message().starts_with(c.wantPrefix)) << ensured.error().message();
    EXPECT_EQ(readText(dir / kCaCertFile), c.caCert);
    EXPECT_FALSE(std::filesystem::exists(dir / kLeafCertFile));
  }

  // A leaf pair that does not belong together.
  TempDir dir;
  ASSERT_TRUE(Ensure(dir.path()).has_value());
  std::filesystem::copy_file(dir / kCaKeyFile, dir / kLeafKeyFile, std::filesystem::copy_options::overwrite_existing);
  const auto mismatched = Ensure(dir.path());
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().message().find("private key does not match"), std::string::npos)
      << mismatched.error().message();

  // A folder that cannot be created.
  writeText(dir / "file", "x");
  EXPECT_FALSE(Ensure(dir / "file" / "certs").has_value());
  const auto trust = TrustCA(dir / "nowhere", true);
  ASSERT_FALSE(trust.has_value());
  EXPECT_EQ(trust.error().message(), "CA not generated yet");
}

}  // namespace
}  // namespace bw::cert
