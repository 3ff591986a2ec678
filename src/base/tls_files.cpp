/*
 * Loads PEM certificates and private keys with OpenSSL, turning failures into texts that name the
 * file. Each reader takes the whole file into a string, parses it through a memory BIO and returns
 * objects that free themselves. The checks run the same readers and keep only the status.
 */
#include "base/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "base/fd.h"

namespace base {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The most a PEM file may hold: many times a system's whole trust store
// (some 200 KB), so a file beyond it is the wrong file.
constexpr std::size_t kMaxPemBytes = 4 * 1024 * 1024;

Result<std::string> readWholeFile(const std::string& path) {
  // Asks for one byte over the cap: 4194304 bytes pass the test below, 4194305 fail it.
  HAM_ASSIGN_OR_RETURN(std::string data, readRegularFile(path, kMaxPemBytes + 1));
  if (data.size() > kMaxPemBytes)
    return fail(path + " is larger than " + std::to_string(kMaxPemBytes) + " bytes");
  return data;
}

BioPtr memoryBio(const std::string& data) {
  // The BIO reads the string in place, so `data` must outlive it unchanged. The cast to int cannot
  // overflow for data capped by readWholeFile.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

namespace pem {

void X509Free::operator()(x509_st* cert) const { X509_free(cert); }

void KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<std::vector<X509Ptr>> readCertificates(const std::string& path) {
  HAM_ASSIGN_OR_RETURN(const std::string data, readWholeFile(path));
  std::vector<X509Ptr> certs;
  const BioPtr bio = memoryBio(data);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  if (certs.empty()) return fail(path + " holds no PEM certificate");
  return certs;
}

int refusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  // A negative result reports failure to OpenSSL, so decryption stops and no key is returned.
  return -1;
}

Result<KeyPtr> readKey(const std::string& path) {
  HAM_ASSIGN_OR_RETURN(const std::string data, readWholeFile(path));
  const BioPtr bio = memoryBio(data);
  bool asked = false;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &asked));
  ERR_clear_error();
  // Tested before the null key, since an encrypted file yields no key either and would get the
  // less exact text.
  if (asked) return fail(path + " is encrypted; give the key without a pass-phrase");
  if (!key) return fail(path + " holds no PEM private key");
  return key;
}

Status checkMatch(X509* cert, EVP_PKEY* key, const std::string& keyPath, const std::string& certPath) {
  const bool matches = X509_check_private_key(cert, key) == 1;
  // A mismatch leaves entries in the thread's error queue, which could confuse a later
  // SSL_get_error.
  ERR_clear_error();
  if (!matches) return fail(keyPath + " does not match the certificate in " + certPath);
  return {};
}

}  // namespace pem

Status checkCaFile(const std::string& path) {
  HAM_RETURN_IF_ERROR(pem::readCertificates(path));
  return {};
}

Status checkCertFile(const std::string& path) { return checkCaFile(path); }

Status checkKeyFile(const std::string& keyPath, const std::string& certPath) {
  HAM_ASSIGN_OR_RETURN(const auto key, pem::readKey(keyPath));
  HAM_ASSIGN_OR_RETURN(const auto certs, pem::readCertificates(certPath));
  // The key is compared with the first certificate only, the client's own in a chain;
  // readCertificates never succeeds with an empty list.
  return pem::checkMatch(certs.front().get(), key.get(), keyPath, certPath);
}

}  // namespace base
