/*
 * Turns one data channel event into the Portuguese line that is shown for it. channelNoticeLine
 * picks the sentence by the event's kind and, where the sentence has room for a reason, passes the
 * English reason through reasonText, which looks it up in a fixed table. Nothing is kept between
 * calls.
 */
#include "app/core/channel_notice.hpp"

#include <string_view>
#include <utility>

namespace rc::app {

namespace {

// The match is on the whole English text, letter case included, so a reason reworded where it is
// raised needs the same change here, or its line falls back to English. The translations start in
// lower case and have no full stop because they land in the middle of a sentence.
constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
    {"data channel unavailable", "canal de dados indisponível neste computador"},
    {"second offer on this connection", "segunda oferta na mesma conexão"},
    {"too many data channels", "canais de dados demais ao mesmo tempo"},
    {"no address for a data channel", "sem endereço para o canal de dados"},
    {"no data channel in offer", "a oferta não tem canal de dados"},
    {"no ICE credentials in offer", "a oferta não tem credenciais ICE"},
    {"no sha-256 fingerprint in offer", "a oferta não tem impressão digital sha-256"},
    {"offer cannot be the DTLS client", "a oferta não pode ser o cliente DTLS"},
    {"offer's SCTP port is not 5000", "a porta SCTP da oferta não é 5000"},
    {"not a session description", "a oferta não é uma descrição de sessão"},
    {"offer too long", "oferta longa demais"},
    {"channel refused: wrong label, protocol or type", "canal com nome, protocolo ou tipo errado"},
    {"second channel refused", "segundo canal na mesma conexão"},
    {"no ICE check from the page in time", "nenhuma verificação ICE da página a tempo (UDP bloqueado?)"},
    {"DTLS handshake did not finish in time", "o handshake DTLS não terminou a tempo"},
    {"no channel opened in time", "nenhum canal aberto a tempo"},
    {"DTLS handshake failed", "o handshake DTLS falhou"},
    {"certificate does not match the offer's fingerprint", "o certificado não confere com a oferta"},
    {"the page stopped its checks", "a página parou de responder por UDP"},
    {"the page closed the channel", "a página fechou o canal"},
    {"the controller connection closed", "a conexão do controle terminou"},
    {"the page closed the connection", "a página encerrou a conexão"},
    {"SCTP association ended", "a associação SCTP terminou"},
    {"DTLS failed", "o DTLS falhou"},
};

std::string reasonText(std::string_view reason) {
    for (const auto& [english, portuguese] : kReasons) {
        if (english == reason) {
            return std::string(portuguese);
        }
    }
    // A reason without a row still reaches the reader, untranslated, rather than leaving a gap
    // after the colon.
    return std::string(reason);
}

}  // namespace

// A refused channel with the reason "offer too long" gives "Canal de dados recusado: oferta longa
// demais."; the final stop is added here.
std::string channelNoticeLine(const server::RtcNotice& notice) {
    switch (notice.kind) {
    case server::RtcNoticeKind::up:
        return "Canal de dados aberto: os estados do controle chegam também por UDP.";
    case server::RtcNoticeKind::refused:
        return "Canal de dados recusado: " + reasonText(notice.reason) + ".";
    case server::RtcNoticeKind::givenUp:
        return "Canal de dados abandonado: " + reasonText(notice.reason) + "; o controle segue pelo WebSocket.";
    case server::RtcNoticeKind::closed:
        return "Canal de dados fechado: " + reasonText(notice.reason) + ".";
    }
    // Reached by a kind that no case names; the caller then gets an empty line.
    return {};
}

}  // namespace rc::app
