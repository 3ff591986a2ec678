/*
 * Generates P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files. Each
 * certificate goes through the same order: the key, serial, validity and subject first, then the
 * extensions, which read some of those, and the signature last, because it covers all the rest.
 * The CA keeps its key and certificate in memory and signs each certificate it issues with them; a
 * self-signed one takes the same path as its own issuer. A failed step throws std::runtime_error,
 * and files written before it stay on disk.
 */
#include "support/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace support {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
// Frees the entries along with the list, so a name that has been pushed must not be freed on its
// own.
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test certificates: " + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generate key");
  return key;
}

// The context gives OpenSSL both certificates, since some values are computed from them: "hash"
// digests the public key of `cert`, which must be set by then, and "keyid" copies the subject key
// identifier of `issuer`, which must already carry one.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, std::string("make extension ") + value);
  // X509_add_ext adds a copy, so `ext` is freed either way; the result is kept until after that
  // because check may throw.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, std::string("add extension ") + value);
}

// Built from the names themselves rather than from a "DNS:a,IP:b" text, so
// that a name holding a comma stays one name.
void addSubjectAltNames(X509* cert, const CertOptions& options) {
  // Without names the certificate gets no subjectAltName at all, rather than an empty one.
  if (options.dnsNames.empty() && options.ipAddresses.empty()) return;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  check(names != nullptr, "new subjectAltName");
  // Takes ownership of `value`: the entry owns it once set, and the list owns the entry once
  // pushed. When the push fails, freeing the entry frees the value too.
  const auto push = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    check(name != nullptr, "new subjectAltName entry");
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      check(false, "add subjectAltName entry");
    }
  };
  for (const std::string& dns : options.dnsNames) {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    check(value != nullptr && ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) == 1,
          "subjectAltName DNS:" + dns);
    push(GEN_DNS, value);
  }
  for (const std::string& ip : options.ipAddresses) {
    // Yields the raw address, 4 bytes for IPv4 and 16 for IPv6, or null when the text is neither.
    ASN1_OCTET_STRING* value = a2i_IPADDRESS(ip.c_str());
    check(value != nullptr, "subjectAltName IP:" + ip + " is not an IP address");
    push(GEN_IPADD, value);
  }
  // Encodes the list into the certificate, so `names` still owns its entries afterwards. The 0
  // marks the extension as not critical.
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
        "add subjectAltName");
}

// A certificate for `key` with a random serial, its subject `commonName`
// (none when empty), valid over the given span.
Cert newCert(EVP_PKEY* key, const std::string& commonName, std::chrono::seconds validFrom,
             std::chrono::seconds validUntil) {
  Cert cert(X509_new());
  check(cert != nullptr, "new certificate");
  X509* c = cert.get();
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // 63 bits with the top one set give a serial from 2^62 to 2^63 - 1: never zero or negative, and
  // always 8 bytes long when encoded.
  check(serial != nullptr && BN_rand(serial.get(), 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) != nullptr,
        "certificate serial");
  // Both times are offsets in seconds from now, so a negative one lies in the past: -1 hour is
  // passed as -3600. The certificate takes its own reference to the key, which the caller still
  // owns.
  check(X509_set_version(c, X509_VERSION_3) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(c), validFrom.count()) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(c), validUntil.count()) != nullptr &&
            X509_set_pubkey(c, key) == 1,
        "certificate fields");
  if (!commonName.empty()) {
    check(X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.data()),
                                     static_cast<int>(commonName.size()), -1, 0) == 1,
          "certificate name " + commonName);
  }
  return cert;
}

// The extensions of a certificate that is not a CA, named by `issuer`
// (itself when self-signed), then the issuer's signature.
void finishLeaf(X509* cert, X509* issuer, EVP_PKEY* issuerKey, const CertOptions& options) {
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "certificate issuer");
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  // Comparing the pointers tells a self-signed certificate, which gets no authority key
  // identifier.
  if (issuer != cert) addExtension(cert, issuer, NID_authority_key_identifier, "keyid");
  addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, issuer, NID_key_usage, "critical,digitalSignature");
  addExtension(cert, issuer, NID_ext_key_usage, options.client ? "clientAuth" : "serverAuth");
  addSubjectAltNames(cert, options);
  // X509_sign returns the size of the signature, not 1, hence the test for more than 0.
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign certificate");
}

// Started as root, mosquitto drops to its own user, which must still reach
// and read the files.
void makeTraversable(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory. Only search
  // permission is added and the other mode bits stay, so 0700 becomes 0711: others can pass
  // through but not list it. Directories further up are left as they are.
  struct stat st{};
  const std::string path = dir.empty() ? "." : dir.string();
  check(::stat(path.c_str(), &st) == 0 && ::chmod(path.c_str(), (st.st_mode & 07777) | 0111) == 0,
        "make " + path + " traversable");
}

// `write` gets the open BIO and returns 1 on success, as the PEM_write_bio functions do.
template <typename Write>
void writePem(const std::string& path, Write write) {
  {
    // The inner scope closes the file before its mode is changed. Flushing explicitly lets an
    // error in buffered output be noticed, which closing through the deleter would not report.
    std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "w"));
    check(out != nullptr, "open " + path);
    check(write(out.get()) == 1 && BIO_flush(out.get()) == 1, "write " + path);
  }
  // Sets the mode whatever the umask was when the file was created.
  check(::chmod(path.c_str(), 0644) == 0, "make " + path + " readable");
  makeTraversable(std::filesystem::path(path).parent_path());
}

void writeCert(const std::string& path, X509* cert) {
  writePem(path, [&](BIO* out) { return PEM_write_bio_X509(out, cert); });
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  // With no cipher given, the key is written unencrypted.
  writePem(path, [&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// `dir` must already exist. Files of the same stem are overwritten.
PemFiles writeLeaf(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  PemFiles files{.certFile = dir + "/" + stem + ".crt", .keyFile = dir + "/" + stem + ".key"};
  writeCert(files.certFile, cert);
  writeKey(files.keyFile, key);
  return files;
}

// Reading a key never asks for a passphrase: without this, OpenSSL would
// prompt on the terminal for an encrypted one.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

// `certFile_` is built from `dir_` because `dir` has been moved from by then, so the class must
// declare `dir_` first. The CA is valid from an hour ago until 24 hours from now; its subject key
// identifier is what issued certificates later refer to.
TestCa::TestCa(std::string dir, std::string stem, std::string name)
    : dir_(std::move(dir)), certFile_(dir_ + "/" + stem + "-ca.pem") {
  Key key = newKey();
  Cert cert = newCert(key.get(), name, std::chrono::hours(-1), std::chrono::hours(24));
  X509* c = cert.get();
  check(X509_set_issuer_name(c, X509_get_subject_name(c)) == 1, "CA issuer");
  addExtension(c, c, NID_subject_key_identifier, "hash");
  addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(c, key.get(), EVP_sha256()) > 0, "sign CA certificate");
  writeCert(certFile_, c);
  key_ = std::move(key);
  cert_ = std::move(cert);
}

// Each call makes a new key, so issuing again under the same stem replaces the earlier pair.
PemFiles TestCa::issue(const std::string& stem, const CertOptions& options) const {
  const Key key = newKey();
  const Cert cert = newCert(key.get(), options.commonName, options.validFrom, options.validUntil);
  finishLeaf(cert.get(), cert_.get(), key_.get(), options);
  return writeLeaf(dir_, stem, cert.get(), key.get());
}

PemFiles selfSigned(const std::string& dir, const std::string& stem, const CertOptions& options) {
  const Key key = newKey();
  const Cert cert = newCert(key.get(), options.commonName, options.validFrom, options.validUntil);
  // Passing the certificate as its own issuer, with its own key, makes it self-signed; it is still
  // marked as not a CA.
  finishLeaf(cert.get(), cert.get(), key.get(), options);
  return writeLeaf(dir, stem, cert.get(), key.get());
}

void writeEncryptedKey(const std::string& keyFile, const std::string& out, const std::string& passphrase) {
  // An empty passphrase would make OpenSSL prompt for one instead.
  check(!passphrase.empty(), "an encrypted key needs a passphrase");
  Key key;
  {
    // The input is closed before writing starts, so `out` may name the same file as `keyFile`. A
    // key that is already encrypted fails the check below, as noPassphrase supplies nothing.
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(keyFile.c_str(), "r"));
    check(in != nullptr, "open " + keyFile);
    key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
    check(key != nullptr, "read the key in " + keyFile);
  }
  writePem(out, [&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_256_cbc(),
                                    reinterpret_cast<const unsigned char*>(passphrase.data()),
                                    static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

}  // namespace support
