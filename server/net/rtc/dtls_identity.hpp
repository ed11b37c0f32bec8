#pragma once
// The relay's DTLS side: a self-signed ECDSA P-256 certificate made at
// start and kept in memory only, and the DTLS 1.2 server context that uses
// it. Made on any thread; the context is then used on the worker only.

#include "server/rtc/sdp.hpp"

#include <memory>

struct ssl_ctx_st;

namespace rc::server::rtc {

class DtlsIdentity {
public:
    // Nothing when OpenSSL cannot make the key or the certificate.
    static std::unique_ptr<DtlsIdentity> create();
    ~DtlsIdentity();
    DtlsIdentity(const DtlsIdentity&) = delete;
    DtlsIdentity& operator=(const DtlsIdentity&) = delete;

    ssl_ctx_st* context() const { return ctx; }
    // The certificate's SHA-256, as the answer's a=fingerprint gives it.
    const Sha256& fingerprint() const { return digest; }

private:
    DtlsIdentity() = default;
    ssl_ctx_st* ctx = nullptr;
    Sha256 digest{};
};

}  // namespace rc::server::rtc
