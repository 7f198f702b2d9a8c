// The stand-ins' TLS identity: a key and a self-signed certificate made at
// start-up, never stored between runs.
//
// Clients trust the certificate itself (its cert.pem is their CA bundle), so
// it is its own issuer and carries the names the clients connect to: DNS
// localhost, IP 127.0.0.1, and each extra host given (a name that reads as
// an IP address goes in as an IP entry). It is valid from a day before the
// start, so clocks a little apart still agree, for thirty days.
//
// OpenSSL objects live in unique_ptrs with their free functions. Failures
// throw std::runtime_error with OpenSSL's reason.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::standin {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const
    {
        Free(object);
    }
};

using PrivateKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using SslContext = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;

inline constexpr const char* kCertificateName = "orvane cloud stand-in";

struct TlsIdentity {
    PrivateKey key;
    Certificate certificate;
};

// False when `host` cannot be a subject alternative name (empty, or with
// characters no DNS name or IP address has).
bool valid_host_name(const std::string& host);

TlsIdentity make_self_signed_identity(const std::vector<std::string>& extra_hosts);

// Writes <dir>/cert.pem and <dir>/key.pem (mode 0600), creating `dir` if
// needed.
void write_identity(const TlsIdentity& identity, const std::string& dir);

// A server context for TLS 1.2 and later that presents the identity.
SslContext make_server_context(const TlsIdentity& identity);

}  // namespace orvane::standin
