#include "app/relay/relay_cli.hpp"

#include "app/addresses.hpp"
#include "app/qr_matrix.hpp"
#include "server/net/relay_service.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <string_view>

namespace rc::app {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool isIpLiteral(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

}  // namespace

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
    const std::string following = std::to_string(server::kCandidatePortCount - 1);
    return "Uso: flyvane-relay [--port PORTA] [--bind ENDEREÇO]\n"
           "\n"
           "Servidor Flyvane sem janela: entrega a página do controle ao celular e\n"
           "repassa o estado do controle a todos os jogos conectados.\n"
           "\n"
           "  --port PORTA       porta preferida nesta execução (1 a 65535); ocupada,\n"
           "                     tenta as " + following + " seguintes\n"
           "  --bind ENDEREÇO    endereço IP em que o servidor escuta nesta execução\n"
           "                     (0.0.0.0 = todas as interfaces)\n"
           "  --help             mostra esta ajuda\n"
           "\n"
           "Sem opções, vale o arquivo flyvane-server.conf ao lado do executável; as\n"
           "opções não alteram o arquivo. Ctrl+C encerra.\n";
}

std::string startFailureText(const std::string& bindAddress, std::uint16_t preferredPort) {
    return "não foi possível iniciar o servidor em " + bindAddress + " nas portas " +
           std::to_string(preferredPort) + " a " + std::to_string(server::lastCandidatePort(preferredPort)) +
           ". Verifique se a porta está livre e tente outra com --port.";
}

std::vector<std::string> qrHalfBlockLines(const std::string& text, int quietZone) {
    const QrMatrix qr = encodeQrMatrix(text);
    if (qr.size == 0) {
        return {};
    }
    const int first = -quietZone;
    const int last = qr.size + quietZone;  // one past the end
    // Outside the symbol is the light quiet zone.
    auto light = [&](int x, int y) {
        const bool inside = x >= 0 && y >= 0 && x < qr.size && y < qr.size;
        return y < last && !(inside && qr.dark(x, y));
    };
    std::vector<std::string> lines;
    for (int y = first; y < last; y += 2) {
        std::string line;
        for (int x = first; x < last; ++x) {
            const bool top = light(x, y);
            const bool bottom = light(x, y + 1);
            line += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> relayBannerLines(const std::vector<std::string>& hosts, std::uint16_t port) {
    const std::string host = hosts.empty() ? "127.0.0.1" : hosts.front();
    const std::string pageAddress = controllerUrl(host, port);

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
    lines.push_back("Jogo (mesma máquina): " + localGameAddress(port));
    lines.push_back("Jogo (outro dispositivo): " + lanGameAddress(host, port));
    return lines;
}

std::string newAddressLine(const HostEntry& entry, std::uint16_t port) {
    std::string line = "Novo endereço: " + controllerUrl(entry.host, port);
    if (!entry.adapter.empty()) {
        line += " (" + entry.adapter + ")";
    }
    return line;
}

}  // namespace rc::app
