/*
 * Makes the key pair and self-signed certificate the relay shows in DTLS handshakes, records the
 * certificate's SHA-256, and loads both into one server context from which the peers' connections
 * are made. The order is fixed: the certificate is filled in, signed, digested, then handed to
 * OpenSSL. A failed step returns null, and what the half-built identity already owns is freed by
 * its destructor.
 */
#include "server/net/rtc/dtls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace rc::server::rtc {

namespace {

// The browser's certificate is self-signed too: it is trusted by the
// fingerprint its offer carries, checked once the handshake is done.
int acceptAnyCertificate(int /*preverified*/, X509_STORE_CTX* /*store*/) { return 1; }

}  // namespace

std::unique_ptr<DtlsIdentity> DtlsIdentity::create() {
    std::unique_ptr<DtlsIdentity> identity(new DtlsIdentity);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) {
        return nullptr;
    }
    std::uint32_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        return nullptr;
    }
    // Versions count from zero, so 2 is X.509 v3.
    X509_set_version(cert.get(), 2);
    // The mask keeps 31 bits, so the serial stays non-negative where long has 32: 0xFFFFFFFF
    // becomes 0x7FFFFFFF.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial & 0x7FFFFFFF));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);  // clocks a day behind
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("flyvane"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed; signing comes last because the signature
    // covers the fields set above.
    if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return nullptr;
    }
    unsigned int digestBytes = 0;
    if (X509_digest(cert.get(), EVP_sha256(), identity->digest.data(), &digestBytes) != 1 ||
        digestBytes != identity->digest.size()) {
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
    if (ctx == nullptr) {
        return nullptr;
    }
    // Owned from here, so the early return below frees it with identity.
    identity->ctx = ctx;
    // The context takes its own references to cert and key, so the local handles may let go.
    if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
    // Our own MTU (set per connection), never the socket's: there is none.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    SSL_CTX_set_read_ahead(ctx, 1);
    return identity;
}

DtlsIdentity::~DtlsIdentity() { SSL_CTX_free(ctx); }

}  // namespace rc::server::rtc
