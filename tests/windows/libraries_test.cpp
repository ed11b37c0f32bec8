// The data channel's libraries as the Windows build links them (OpenSSL and
// usrsctp, cross-built by tools/build-windows), run under Wine: a DTLS 1.2
// handshake between two in-memory peers with self-signed ECDSA P-256
// certificates, and an SCTP association between two in-process endpoints
// with no threads of usrsctp's own. A check of the cross build, not of the
// relay.

// Winsock before OpenSSL: wincrypt.h's X509_NAME and friends are macros that
// OpenSSL's headers take back only when they come second.
#include <winsock2.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <usrsctp.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// ---- DTLS ----

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Session = std::unique_ptr<SSL, Deleter<SSL_free>>;

struct Identity {
    Key key;
    Certificate certificate;
};

// A fresh P-256 key and a certificate it signed itself, as a browser makes
// for a peer connection.
Identity selfSigned() {
    Identity id{Key(EVP_EC_gen("P-256")), Certificate(X509_new())};
    if (!id.key || !id.certificate) {
        return {};
    }
    X509* x = id.certificate.get();
    X509_NAME* name = X509_get_subject_name(x);
    const bool made = X509_set_version(x, X509_VERSION_3) == 1 &&
                      ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
                      X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
                      X509_gmtime_adj(X509_getm_notAfter(x), 30 * 24 * 3600) != nullptr &&
                      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                                 reinterpret_cast<const unsigned char*>("flyvane"), -1, -1, 0) == 1 &&
                      X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, id.key.get()) == 1 &&
                      X509_sign(x, id.key.get(), EVP_sha256()) > 0;
    return made ? std::move(id) : Identity{};
}

std::vector<unsigned char> fingerprint(X509* certificate) {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1) {
        return {};
    }
    digest.resize(size);
    return digest;
}

// Self-signed on both ends: the chain proves nothing, the fingerprint
// (compared after the handshake, as WebRTC does with the SDP's) does.
int acceptSelfSigned(int, X509_STORE_CTX*) { return 1; }

// One end: its context, its session and the memory BIOs it reads from and
// writes to. Each write of the session is whole datagrams.
struct DtlsEnd {
    Context context;
    Session session;
    BIO* in = nullptr;
    BIO* out = nullptr;
};

DtlsEnd dtlsEnd(const Identity& id, bool client) {
    DtlsEnd end;
    end.context.reset(SSL_CTX_new(DTLS_method()));
    SSL_CTX* ctx = end.context.get();
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, id.certificate.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) {
        return {};
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptSelfSigned);
    end.session.reset(SSL_new(ctx));
    end.in = BIO_new(BIO_s_mem());
    end.out = BIO_new(BIO_s_mem());
    if (!end.session || end.in == nullptr || end.out == nullptr) {
        BIO_free(end.in);
        BIO_free(end.out);
        return {};
    }
    SSL* ssl = end.session.get();
    SSL_set_bio(ssl, end.in, end.out);  // the session owns them from here
    // A memory BIO has no path MTU to ask for.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl, 1200);
    if (client) {
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    return end;
}

// Moves what `from` wrote into what `to` reads; whether anything moved.
bool deliver(DtlsEnd& from, DtlsEnd& to) {
    std::array<char, 4096> data{};
    bool moved = false;
    int n = 0;
    while ((n = BIO_read(from.out, data.data(), static_cast<int>(data.size()))) > 0) {
        BIO_write(to.in, data.data(), n);
        moved = true;
    }
    return moved;
}

bool stepHandshake(DtlsEnd& end) {
    const int result = SSL_do_handshake(end.session.get());
    if (result == 1) {
        return true;
    }
    const int error = SSL_get_error(end.session.get(), result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// ---- SCTP ----

// One end of the association: usrsctp's name for it (its address) is this
// object, and what it sends waits here until the test hands it to the peer.
struct SctpEnd {
    SctpEnd* peer = nullptr;
    std::deque<std::vector<char>> packets;  // sent by this end, not yet delivered
    struct socket* socket = nullptr;
};

int sendPacket(void* address, void* data, std::size_t size, std::uint8_t, std::uint8_t) {
    auto* from = static_cast<SctpEnd*>(address);
    const char* bytes = static_cast<const char*>(data);
    from->packets.emplace_back(bytes, bytes + size);
    return 0;
}

sockaddr_conn connAddress(SctpEnd& end) {
    sockaddr_conn address{};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(5000);
    address.sconn_addr = &end;
    return address;
}

// Hands every waiting packet to its receiver and lets usrsctp's timers run;
// whether anything moved.
bool pump(SctpEnd& a, SctpEnd& b, std::chrono::steady_clock::time_point& last) {
    bool moved = false;
    for (SctpEnd* end : {&a, &b}) {
        while (!end->packets.empty()) {
            const std::vector<char> packet = std::move(end->packets.front());
            end->packets.pop_front();
            usrsctp_conninput(end->peer, packet.data(), packet.size(), 0);
            moved = true;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    usrsctp_handle_timers(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
    last = now;
    return moved;
}

bool established(struct socket* socket) {
    sctp_status status{};
    socklen_t size = sizeof status;
    return usrsctp_getsockopt(socket, IPPROTO_SCTP, SCTP_STATUS, &status, &size) == 0 &&
           status.sstat_state == SCTP_ESTABLISHED;
}

template <typename F>
bool pumpUntil(SctpEnd& a, SctpEnd& b, F&& done, std::chrono::seconds timeout = 20s) {
    auto last = std::chrono::steady_clock::now();
    const auto end = last + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (!pump(a, b, last)) {
            ::Sleep(5);
        }
    }
    return true;
}

}  // namespace

TEST(WindowsLibraries, DtlsHandshakeBetweenSelfSignedP256Peers) {
    const Identity clientId = selfSigned();
    const Identity serverId = selfSigned();
    ASSERT_TRUE(clientId.certificate && serverId.certificate);
    DtlsEnd client = dtlsEnd(clientId, true);
    DtlsEnd server = dtlsEnd(serverId, false);
    ASSERT_TRUE(client.session && server.session);

    bool done = false;
    for (int round = 0; round < 50 && !done; ++round) {
        ASSERT_TRUE(stepHandshake(client));
        deliver(client, server);
        ASSERT_TRUE(stepHandshake(server));
        deliver(server, client);
        done = SSL_is_init_finished(client.session.get()) && SSL_is_init_finished(server.session.get());
    }
    ASSERT_TRUE(done) << "the handshake did not finish";
    EXPECT_EQ(SSL_version(client.session.get()), DTLS1_2_VERSION);
    EXPECT_EQ(SSL_version(server.session.get()), DTLS1_2_VERSION);
    EXPECT_NE(std::string(SSL_get_cipher_name(client.session.get())).find("ECDHE-ECDSA"), std::string::npos)
        << SSL_get_cipher_name(client.session.get());

    // Each end holds the other's very certificate.
    const Certificate seenByClient(SSL_get1_peer_certificate(client.session.get()));
    const Certificate seenByServer(SSL_get1_peer_certificate(server.session.get()));
    EXPECT_EQ(fingerprint(seenByClient.get()), fingerprint(serverId.certificate.get()));
    EXPECT_EQ(fingerprint(seenByServer.get()), fingerprint(clientId.certificate.get()));
    EXPECT_FALSE(fingerprint(seenByClient.get()).empty());

    const std::string message = "one datagram";
    ASSERT_EQ(SSL_write(client.session.get(), message.data(), static_cast<int>(message.size())),
              static_cast<int>(message.size()));
    ASSERT_TRUE(deliver(client, server));
    std::array<char, 64> received{};
    const int n = SSL_read(server.session.get(), received.data(), static_cast<int>(received.size()));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(received.data(), static_cast<std::size_t>(n)), message);
}

TEST(WindowsLibraries, SctpAssociationOverConnAddressesWithoutThreads) {
    usrsctp_init_nothreads(0, sendPacket, nullptr);
    SctpEnd a, b;
    a.peer = &b;
    b.peer = &a;
    usrsctp_register_address(&a);
    usrsctp_register_address(&b);

    // Both ends open at once, as WebRTC peers do.
    for (SctpEnd* end : {&a, &b}) {
        end->socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
        ASSERT_NE(end->socket, nullptr);
        ASSERT_EQ(usrsctp_set_non_blocking(end->socket, 1), 0);
        const int on = 1;
        ASSERT_EQ(usrsctp_setsockopt(end->socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on), 0);
        sockaddr_conn address = connAddress(*end);
        ASSERT_EQ(usrsctp_bind(end->socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    for (SctpEnd* end : {&a, &b}) {
        sockaddr_conn address = connAddress(*end);
        // In progress: the packets have yet to move.
        usrsctp_connect(end->socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ASSERT_TRUE(pumpUntil(a, b, [&] { return established(a.socket) && established(b.socket); }))
        << "the association did not come up";

    const std::string message = "one message";
    sctp_sndinfo send{};
    send.snd_sid = 1;
    send.snd_flags = SCTP_UNORDERED;
    send.snd_ppid = htonl(53);
    ASSERT_EQ(usrsctp_sendv(a.socket, message.data(), message.size(), nullptr, 0, &send, sizeof send,
                            SCTP_SENDV_SNDINFO, 0),
              static_cast<ssize_t>(message.size()));

    std::array<char, 256> data{};
    ssize_t n = -1;
    sctp_rcvinfo info{};
    ASSERT_TRUE(pumpUntil(a, b, [&] {
        socklen_t infoSize = sizeof info;
        unsigned int infoType = 0;
        int flags = 0;
        n = usrsctp_recvv(b.socket, data.data(), data.size(), nullptr, nullptr, &info, &infoSize, &infoType, &flags);
        return n > 0;
    })) << "the message did not arrive";
    EXPECT_EQ(std::string(data.data(), static_cast<std::size_t>(n)), message);
    EXPECT_EQ(info.rcv_sid, 1);
    EXPECT_EQ(ntohl(info.rcv_ppid), 53u);

    // A graceful close on both ends, then nothing of usrsctp is left.
    usrsctp_close(a.socket);
    usrsctp_close(b.socket);
    usrsctp_deregister_address(&a);
    usrsctp_deregister_address(&b);
    EXPECT_TRUE(pumpUntil(a, b, [] { return usrsctp_finish() == 0; })) << "usrsctp did not finish";
}
