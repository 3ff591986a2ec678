// The PEM files of a TLS client: the CA file, the client certificate (a chain
// allowed) and its private key. The checks run at the start of the process,
// so that a file that cannot serve stops it at once; TlsContext::load
// (tls.h) reads the same files with the same readers each time it loads.
// No pass-phrase is ever asked for, and no text shows a key or a
// certificate's contents.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct x509_st;
struct evp_pkey_st;

namespace base {

// Checks of the files a TLS client reads, for the start of the process: each
// fails with a text that names the file and says what is wrong with it
// ("open P: no such file or directory", "P holds no PEM certificate", "P
// holds no PEM private key", "P is encrypted; give the key without a
// pass-phrase", "K does not match the certificate in C"). No pass-phrase is
// ever asked for.
Status checkCaFile(const std::string& path);
Status checkCertFile(const std::string& path);
Status checkKeyFile(const std::string& keyPath, const std::string& certPath);

// The readers behind the checks, for TlsContext::load; their failures read
// as the checks' do.
namespace pem {

struct X509Free {
  void operator()(x509_st* cert) const;
};
struct KeyFree {
  void operator()(evp_pkey_st* key) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Free>;
using KeyPtr = std::unique_ptr<evp_pkey_st, KeyFree>;

// Every certificate of a PEM file, in order; other blocks are skipped.
Result<std::vector<X509Ptr>> readCertificates(const std::string& path);
// The private key of a PEM file, which must not be encrypted.
Result<KeyPtr> readKey(const std::string& path);
// Whether `key` is the private key of `cert`; the paths are for the text.
Status checkMatch(x509_st* cert, evp_pkey_st* key, const std::string& keyPath, const std::string& certPath);

// A pass-phrase callback (OpenSSL's pem_password_cb) that never prompts: it
// notes that one was asked for in the bool `asked` points to, when it is
// not null, and refuses.
int refusePassphrase(char* buf, int size, int rwflag, void* asked);

}  // namespace pem

}  // namespace base
