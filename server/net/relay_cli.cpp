/*
 * Turns the command line into settings and builds the text a console relay shows: its help and a
 * start-up banner with a scannable page address. Parsing reports a problem as text in the result
 * and stops at the first one. The banner derives one page address from the first host and passes
 * it to the QR drawing. Nothing here prints or keeps state; callers receive strings.
 */
#include "server/net/relay_cli.hpp"

#include <boost/asio/ip/address.hpp>

#include <qrcodegen.hpp>

#include <charconv>
#include <string_view>

namespace rc::server {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so "8080x" fails the end test.
    // The range is checked before the cast, which would otherwise turn 65537 into 1.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// IPv6 literals are bracketed inside addresses.
std::string urlHost(const std::string& host) {
    // A colon marks IPv6: "::1" becomes "[::1]", which keeps its colons apart from the one before
    // the port.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool isIpLiteral(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

}  // namespace

// Goes left to right, so a repeated option keeps its last value. Help does not end the loop: a bad
// option after it still sets the error, and both can be set on return.
RelayArguments parseRelayArguments(const std::vector<std::string>& args) {
    RelayArguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string> value;
        // "--port=8080" splits into name and value here. "--port=" yields an empty value rather
        // than none, so it is rejected as invalid instead of consuming the next argument.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        if (name != "--port" && name != "--bind") {
            out.error = "opção desconhecida: " + std::string(arg);
            return out;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                out.error = "falta o valor de " + std::string(name);
                return out;
            }
            // Advances past the value so the loop does not read it as an option.
            value = args[++i];
        }
        if (name == "--port") {
            out.port = parsePort(*value);
            if (!out.port) {
                out.error = "porta inválida: \"" + *value + "\" (use um número de 1 a 65535)";
                return out;
            }
        } else {
            if (!isIpLiteral(*value)) {
                out.error = "endereço inválido: \"" + *value + "\" (use um endereço IP, como 0.0.0.0 ou 127.0.0.1)";
                return out;
            }
            out.bindAddress = *value;
        }
    }
    return out;
}

std::string relayUsage() {
    return "Uso: flyvane-relay [--port PORTA] [--bind ENDEREÇO]\n"
           "\n"
           "Servidor Flyvane sem janela: entrega a página do controle ao celular e\n"
           "repassa o estado do controle a todos os jogos conectados.\n"
           "\n"
           "  --port PORTA       porta preferida nesta execução (1 a 65535); ocupada,\n"
           "                     tenta as 19 seguintes\n"
           "  --bind ENDEREÇO    endereço IP em que o servidor escuta nesta execução\n"
           "                     (0.0.0.0 = todas as interfaces)\n"
           "  --help             mostra esta ajuda\n"
           "\n"
           "Sem opções, vale o arquivo flyvane-server.conf ao lado do executável; as\n"
           "opções não alteram o arquivo. Ctrl+C encerra.\n";
}

// Each text line covers two module rows, and the blocks paint the light modules, so the code reads
// correctly on a dark terminal background. A 25-module symbol with a quiet zone of 2 spans rows -2
// to 26: 29 rows, 15 lines.
std::vector<std::string> qrHalfBlockLines(const std::string& text, int quietZone) {
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int first = -quietZone;
    const int last = qr.getSize() + quietZone;  // one past the end
    // getModule is false (light) outside the symbol, which draws the zone.
    auto light = [&](int x, int y) { return y < last && !qr.getModule(x, y); };
    std::vector<std::string> lines;
    for (int y = first; y < last; y += 2) {
        std::string line;
        for (int x = first; x < last; ++x) {
            const bool top = light(x, y);
            // QR sizes are odd, so on the last line y + 1 equals last; light then returns false
            // and only the upper half is painted.
            const bool bottom = light(x, y + 1);
            line += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> relayBannerLines(const std::vector<std::string>& hosts, std::uint16_t port) {
    // With no hosts the banner falls back to loopback, so there is always an address to encode.
    const std::string host = urlHost(hosts.empty() ? "127.0.0.1" : hosts.front());
    const std::string portText = std::to_string(port);
    const std::string pageAddress = "http://" + host + ":" + portText + "/";

    std::vector<std::string> lines{"Interface do controle: " + pageAddress};
    for (std::string& line : qrHalfBlockLines(pageAddress)) {
        lines.push_back(std::move(line));
    }
    if (hosts.size() > 1) {
        std::string others = "Outros endereços: ";
        for (std::size_t i = 1; i < hosts.size(); ++i) {
            others += (i > 1 ? ", " : "") + hosts[i];
        }
        lines.push_back(std::move(others));
    }
    lines.push_back("Jogo (mesma máquina): ws://127.0.0.1:" + portText + "/ws/game");
    lines.push_back("Jogo (outro dispositivo): ws://" + host + ":" + portText + "/ws/game");
    return lines;
}

}  // namespace rc::server
