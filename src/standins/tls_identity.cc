// Key, self-signed certificate and server context. See tls_identity.h.
//
// The key is an EC P-256 key: quick to make at every start and accepted by
// every TLS client the tests use. The alternative names are built as
// GENERAL_NAME objects rather than parsed from a configuration string, so a
// host name given on the command line cannot smuggle in extra entries.
#include "standins/tls_identity.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "standins/standin_files.h"

namespace orvane::standin {
namespace {

using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;
using BigNumber = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;

constexpr long kSecondsPerDay = 24 * 60 * 60;
constexpr long kValidDays = 30;

// Takes the oldest entry of OpenSSL's per-thread error queue as the reason, then empties the queue
// so that a later failure cannot report a leftover. With nothing queued the text ends in "no
// details". It never returns, so callers need no else branch after their check.
[[noreturn]] void fail(const std::string& what)
{
    char reason[256] = "no details";
    if (const unsigned long error = ERR_get_error())
        ERR_error_string_n(error, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(what + ": " + reason);
}

bool is_ip_address(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void add_dns_name(GENERAL_NAMES* names, const std::string& host)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Nothing owns the two raw objects yet, so the failure branch has to free both before fail()
    // throws. Either may be null there, which the OpenSSL free functions accept.
    if (name == nullptr || text == nullptr || ASN1_STRING_set(text, host.data(), static_cast<int>(host.size())) != 1) {
        GENERAL_NAME_free(name);
        ASN1_IA5STRING_free(text);
        fail("cannot make the DNS name " + host);
    }
    // Ownership moves here: the entry now owns the text, and once pushed it belongs to the list,
    // so neither is freed in this function.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
}

void add_ip_address(GENERAL_NAMES* names, const std::string& host)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    if (name == nullptr || address == nullptr) {
        GENERAL_NAME_free(name);
        ASN1_OCTET_STRING_free(address);
        fail("cannot make the IP address " + host);
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    sk_GENERAL_NAME_push(names, name);
}

void add_alternative_names(X509* certificate, const std::vector<std::string>& extra_hosts)
{
    GeneralNames names(sk_GENERAL_NAME_new_null());
    if (!names)
        fail("cannot make the alternative names");
    add_dns_name(names.get(), "localhost");
    add_ip_address(names.get(), "127.0.0.1");
    for (const std::string& host : extra_hosts) {
        if (is_ip_address(host))
            add_ip_address(names.get(), host);
        else
            add_dns_name(names.get(), host);
    }
    // X509V3_ADD_DEFAULT refuses a second extension of the same kind, so all names have to be
    // gathered into one list first. The certificate receives an encoded copy, and the list is
    // freed on return. The 0 marks the extension as not critical.
    if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        fail("cannot add the alternative names");
}

// An extension in OpenSSL's configuration syntax (fixed texts only).
void add_extension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as issuer and as subject, since it signs itself. The values "hash"
    // and "keyid:always" are worked out from the certificate found here, so what they draw on must
    // already be set.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext appends a copy (-1 means at the end), so the extension made here is still freed
    // by its unique_ptr.
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        fail(std::string("cannot add the extension ") + OBJ_nid2sn(nid));
}

void set_random_serial(X509* certificate)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        fail("cannot draw a serial number");
    // Clearing the top bit leaves 127 random bits: a first byte of 0xff becomes 0x7f. The number
    // then encodes in at most 16 bytes, within the 20 that X.509 allows.
    bytes[0] &= 0x7f;  // positive
    BigNumber serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
    // The serial is written into the certificate's own integer object, so there is no result to
    // free or to set afterwards.
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr)
        fail("cannot set the serial number");
}

void set_subject_and_issuer(X509* certificate)
{
    // This pointer refers to the name inside the certificate, so adding the entry changes the
    // subject in place. The issuer is set as a copy of it, which is why the entry must be added
    // first.
    X509_NAME* name = X509_get_subject_name(certificate);
    const auto* common_name = reinterpret_cast<const unsigned char*>(kCertificateName);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate, name) != 1)
        fail("cannot set the certificate's name");
}

void set_validity(X509* certificate)
{
    const long from = -kSecondsPerDay;
    // Both offsets count from now. The thirty days begin at the backdated start, so with from =
    // -86400 the end is -86400 + 2592000 = 2505600 seconds, 29 days ahead.
    const long until = from + kValidDays * kSecondsPerDay;
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), from) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate), until) == nullptr)
        fail("cannot set the validity period");
}

// Runs `write` on a memory BIO and returns what it wrote. The callback must return 1 for success,
// as the PEM_write_bio functions do.
std::string pem_text(const std::function<int(BIO*)>& write)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        fail("cannot write PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer leads into the BIO's own buffer, which goes away with `bio` on return, so
    // the text is copied out here.
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

bool valid_host_name(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    // Addresses are accepted before the character check because an IPv6 address such as "::1"
    // contains colons, which the loop below refuses.
    if (is_ip_address(host))
        return true;
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == '*';
        if (!allowed)
            return false;
    }
    return true;
}

// Builds the certificate in a fixed order: key, serial, names and dates, public key, extensions,
// signature. The steps throw on failure, and the unique_ptrs in `identity` then free whatever was
// made so far.
TlsIdentity make_self_signed_identity(const std::vector<std::string>& extra_hosts)
{
    TlsIdentity identity;
    identity.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!identity.key)
        fail("cannot make a key");
    identity.certificate.reset(X509_new());
    X509* certificate = identity.certificate.get();
    if (certificate == nullptr || X509_set_version(certificate, X509_VERSION_3) != 1)
        fail("cannot make a certificate");
    set_random_serial(certificate);
    set_subject_and_issuer(certificate);
    set_validity(certificate);
    // Has to come before the extensions, because the subject key identifier is a hash of this
    // public key.
    if (X509_set_pubkey(certificate, identity.key.get()) != 1)
        fail("cannot set the certificate's key");
    add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(certificate, NID_ext_key_usage, "serverAuth");
    add_extension(certificate, NID_subject_key_identifier, "hash");
    // Copies the subject key identifier of the issuer, here the certificate itself, so the line
    // above must have added it already.
    add_extension(certificate, NID_authority_key_identifier, "keyid:always");
    add_alternative_names(certificate, extra_hosts);
    // The signature covers everything set above, so nothing in the certificate may change after
    // this. X509_sign returns the signature's length, hence the test against 0 and not 1.
    if (X509_sign(certificate, identity.key.get(), EVP_sha256()) == 0)
        fail("cannot sign the certificate");
    return identity;
}

void write_identity(const TlsIdentity& identity, const std::string& dir)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    // An existing directory is no error, so the error code is tested and not the function's
    // result, which is false in that case too.
    if (error)
        throw std::runtime_error("cannot create " + dir + ": " + error.message());
    // Both texts are made before either file is written, so a failure to encode leaves the files
    // on disk as they were. The null cipher means the key is written without a passphrase.
    const std::string key = pem_text([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const std::string certificate =
        pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, identity.certificate.get()); });
    write_file_atomically(dir + "/key.pem", key, 0600);
    write_file_atomically(dir + "/cert.pem", certificate, 0644);
}

SslContext make_server_context(const TlsIdentity& identity)
{
    SslContext context(SSL_CTX_new(TLS_server_method()));
    if (!context)
        fail("cannot make a TLS context");
    // The context takes its own references to the certificate and key, so it may outlive
    // `identity`. The final check confirms that the two belong together.
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context.get(), identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1)
        fail("cannot set up the TLS context");
    return context;
}

}  // namespace orvane::standin
