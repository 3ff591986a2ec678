// Certificates made on the spot for TLS tests: a CA that issues server and
// client certificates, self-signed leaves, and passphrase-protected copies of
// keys, all as PEM files. Keys are fresh P-256 keys. Every file is written
// readable by all and its directory made traversable, since a broker started
// as root reads them as its own user. Failures throw std::runtime_error.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace support {

struct CertOptions {
  std::string commonName{};
  std::vector<std::string> dnsNames{};     // subjectAltName DNS:
  std::vector<std::string> ipAddresses{};  // subjectAltName IP:
  // notBefore and notAfter, relative to now; a negative validUntil makes a
  // certificate that has already expired.
  std::chrono::seconds validFrom{-3600};
  std::chrono::seconds validUntil{24 * 3600};
  // extendedKeyUsage clientAuth instead of serverAuth.
  bool client = false;
};

struct PemFiles {
  std::string certFile{};
  std::string keyFile{};
};

class TestCa {
 public:
  // A self-signed CA named `name`; its certificate is written to
  // dir + "/" + stem + "-ca.pem".
  TestCa(std::string dir, std::string stem, std::string name = "Test CA");

  const std::string& certFile() const { return certFile_; }

  // A certificate signed by this CA for a fresh key: dir/stem.crt and
  // dir/stem.key (unencrypted PKCS#8).
  PemFiles issue(const std::string& stem, const CertOptions& options) const;

 private:
  std::string dir_;
  std::string certFile_;
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

// A self-signed leaf certificate (its own issuer, not a CA): dir/stem.crt and
// dir/stem.key.
PemFiles selfSigned(const std::string& dir, const std::string& stem, const CertOptions& options);

// Writes the key of `keyFile` to `out` as an encrypted PKCS#8 PEM
// (AES-256-CBC) under `passphrase`, which must not be empty.
void writeEncryptedKey(const std::string& keyFile, const std::string& out, const std::string& passphrase);

}  // namespace support
