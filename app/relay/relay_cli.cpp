/*
 * Turns the command line into a RelayArguments and builds the text the relay shows: help, banner,
 * QR code, notices and the status line. Functions return strings or lists of lines and print
 * nothing, so the caller picks the stream and the moment. Parsing reports trouble through the
 * error field, which the caller must check before using the rest. The status functions build on
 * each other: relayPresenceLine puts a prefix before relayStatusLine, and redrawnStatus uses
 * displayWidth to cover what an earlier line left on screen.
 */
#include "app/relay/relay_cli.hpp"

#include "app/core/qr_matrix.hpp"
#include "app/core/settings.hpp"
#include "app/core/urls.hpp"
#include "server/net/relay_service.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace rc::app {

namespace {

// The whole text must be a decimal number from 1 to 65535. from_chars takes no leading blank or
// sign, and stops at the first foreign character, so "80a" fails the end check. "70000" fits in
// unsigned and is caught by the range; a number too big even for that sets ec.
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

// Goes through the arguments once, left to right; a repeated option keeps its last value. An
// unknown option or a bad value ends the parsing at once, with the fields read so far still set.
// Conflicts between options are checked after the loop, so their order on the command line does
// not matter.
RelayArguments parseRelayArguments(const std::vector<std::string>& args) {
    RelayArguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        if (arg == "--version") {
            out.version = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string> value;
        // Splits at the first '=' only, so "--record=a=b.txt" names the file "a=b.txt".
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        // The switches compare the whole argument, not the name: "--demo=1" matches none of them
        // and ends as an unknown option below.
        if (arg == "--demo") {
            out.demo = true;
            continue;
        }
        if (arg == "--loop") {
            out.loop = true;
            continue;
        }
        if (arg == "--joystick") {
            out.joystick = true;
            continue;
        }
        if (arg == "--new-code") {
            out.newCode = true;
            continue;
        }
        if (name != "--port" && name != "--bind" && name != "--record" && name != "--replay" && name != "--pairing") {
            out.error = "opção desconhecida: " + std::string(arg);
            return out;
        }
        // An absent value is not the same as an empty one: "--port=" has a value, the empty
        // string, and is judged further down. Only when there was no '=' is the next argument
        // used, whatever it looks like, and ++i keeps the loop from reading it again as an option.
        if (!value) {
            if (i + 1 >= args.size()) {
                out.error = "falta o valor de " + std::string(name);
                return out;
            }
            value = args[++i];
        }
        if (name == "--record" || name == "--replay") {
            // Reached by "--record=" or by an empty argument after the option. An empty name would
            // otherwise count as a file given, since the optional would be set.
            if (value->empty()) {
                out.error = "falta o valor de " + std::string(name);
                return out;
            }
            (name == "--record" ? out.recordFile : out.replayFile) = *value;
            continue;
        }
        if (name == "--pairing") {
            if (*value != "on" && *value != "off") {
                out.error = "valor inválido de --pairing: \"" + *value + "\" (use on ou off)";
                return out;
            }
            // Stays unset when the option is absent, which lets the caller fall back to the
            // settings file; a plain bool could not tell "off" from "not given".
            out.pairing = *value == "on";
            continue;
        }
        if (name == "--port") {
            out.port = parsePort(*value);
            if (!out.port) {
                out.error = "porta inválida: \"" + *value + "\" (use um número de 1 a 65535)";
                return out;
            }
        } else {
            // Only --bind is left here, as the name check above let five options through and the
            // other four are handled.
            if (!isIpLiteral(*value)) {
                out.error = "endereço inválido: \"" + *value + "\" (use um endereço IP, como 0.0.0.0 ou 127.0.0.1)";
                return out;
            }
            out.bindAddress = *value;
        }
    }
    // The demo and a replay would both drive the one state; a recording of
    // a replay would only copy the file.
    if (out.demo && out.replayFile) {
        out.error = "--demo e --replay não podem ser usados juntos: escolha o controle simulado ou a gravação";
    } else if (out.recordFile && out.replayFile) {
        out.error = "--record e --replay não podem ser usados juntos";
    } else if (out.loop && !out.replayFile) {
        out.error = "--loop só vale junto com --replay";
    }
    return out;
}

// One line per active mode, and an empty list when the relay only relays. The replay's count and
// length come from the caller, since the arguments hold just the file name.
std::vector<std::string> relayModeLines(const RelayArguments& args, std::size_t replayMessages, std::int64_t replayMs) {
    std::vector<std::string> lines;
    if (args.demo) {
        lines.push_back("Demonstração ativa: um controle simulado move os manches e os botões enquanto nenhum "
                        "celular estiver conectado (um celular assume na hora; a demonstração volta 2 s depois que "
                        "o último sair).");
    }
    if (args.recordFile) {
        lines.push_back("Gravando em " + *args.recordFile + " cada mensagem enviada aos jogos.");
    }
    if (args.replayFile) {
        char seconds[32];
        // One decimal place: 12345 ms prints as "12.3" and, after the loop below, reads "12,3".
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(replayMs) / 1000.0);
        std::string text = seconds;
        for (char& c : text) {
            c = c == '.' ? ',' : c;  // Brazilian decimal comma, whatever the C locale says
        }
        lines.push_back("Reproduzindo " + *args.replayFile + " (" + std::to_string(replayMessages) + " mensagens, " +
                        text + " s)" + (args.loop ? " em repetição" : "") +
                        ": começa quando o primeiro jogo se conectar.");
    }
    return lines;
}

// The port numbers in the text are computed from the server's own constants and the default
// settings, so a change there shows up here without an edit. The text holds bare percent signs, as
// in %APPDATA%, so it must be printed as plain text and never passed as a printf format.
std::string relayUsage() {
    // The preferred port is itself one of the candidates, so one fewer follows it.
    const std::string following = std::to_string(server::kCandidatePortCount - 1);
    // The built-in default, not the port in the user's file: help is shown before any settings are
    // read.
    const std::uint16_t firstPort = Settings{}.port;
    const std::string first = std::to_string(firstPort);
    const std::string last = std::to_string(server::lastCandidatePort(firstPort));
    return "Uso: flyvane-relay [--port PORTA] [--bind ENDEREÇO] [--pairing on|off] [--new-code]\n"
           "                     [--demo] [--record ARQUIVO] [--replay ARQUIVO [--loop]]\n"
           "                     [--joystick]\n"
           "\n"
           "Servidor Flyvane sem janela: entrega a página do controle ao celular e\n"
           "repassa o estado do controle a todos os jogos conectados.\n"
           "\n"
           "  --port PORTA       porta preferida nesta execução (1 a 65535); ocupada,\n"
           "                     tenta as " + following + " seguintes; o canal de dados usa\n"
           "                     UDP no mesmo número\n"
           "  --bind ENDEREÇO    endereço IP em que o servidor escuta nesta execução\n"
           "                     (0.0.0.0 = todas as interfaces)\n"
           "  --pairing on|off   exige (on, o padrão) ou não (off) nesta execução o código\n"
           "                     de pareamento: só o celular que leu o código QR ou\n"
           "                     digitou o código controla; os jogos não mudam\n"
           "  --new-code         cria um novo código de pareamento (e o segredo que o\n"
           "                     código QR leva junto) e o salva; os celulares com o\n"
           "                     código antigo são desconectados\n"
           "  --demo             controle simulado: enquanto nenhum celular estiver\n"
           "                     conectado, o próprio servidor move os manches e os botões\n"
           "  --record ARQUIVO   grava em ARQUIVO cada mensagem enviada aos jogos, uma\n"
           "                     linha JSON por mensagem (um arquivo existente é substituído)\n"
           "  --replay ARQUIVO   reproduz uma gravação para os jogos nos tempos gravados, a\n"
           "                     partir do primeiro jogo conectado (não combina com --demo)\n"
           "  --loop             com --replay: recomeça a gravação ao chegar ao fim\n"
           "  --joystick         joystick virtual: o estado dos jogos aparece também num\n"
           "                     joystick do sistema, que qualquer simulador enxerga\n"
           "                     (Linux: \"Flyvane RC\"; Windows: um dispositivo do vJoy\n"
           "                     instalado); também com joystick=on no arquivo\n"
           "  --version          mostra a versão\n"
           "  --help             mostra esta ajuda\n"
           "\n"
           "Sem opções, valem o endereço, a porta e o pareamento do arquivo de\n"
           "configurações flyvane-server.conf; as opções valem só nesta execução e não\n"
           "alteram o arquivo, menos --new-code, que salva ali o novo código. Sem\n"
           "código no arquivo, o relay cria um e o salva. Ele fica:\n"
           "  - ao lado do executável, se já existir ali ou se a pasta do executável\n"
           "    aceitar gravação (a cópia portátil e a pasta de compilação);\n"
           "  - senão, na pasta do usuário: $XDG_CONFIG_HOME/flyvane/ (ou\n"
           "    ~/.config/flyvane/) no Linux, %APPDATA%\\Flyvane\\ no Windows.\n"
           "Instalado em /usr ou em Program Files, o programa usa sempre a pasta do\n"
           "usuário. Sem arquivo, o relay cria um com os valores padrão. Ao iniciar,\n"
           "mostra o arquivo que usa. Ctrl+C encerra.\n"
           "\n"
           "O joystick tem o arranjo de um rádio no modo joystick USB: X rolagem (roll),\n"
           "Y arfagem (pitch; para a frente, o máximo), Z acelerador (embaixo, o mínimo)\n"
           "e RX guinada (yaw); à direita, o máximo. Os eixos 4 a 7 do estado vão para\n"
           "RY, RZ e os dois seguintes; o botão n do simulador é o bit n - 1 do estado.\n"
           "\n"
           "Canal de dados: além do WebSocket, a página manda cada estado por um canal\n"
           "de dados WebRTC, em UDP e sem retransmissão. No Wi-Fi, um pacote perdido\n"
           "custa então um só estado, que o seguinte substitui, e nunca trava os manches\n"
           "até o TCP reenviar o que se perdeu. O UDP usa o mesmo número da porta do\n"
           "servidor (se estiver livre; senão, uma porta que o sistema escolhe, que o\n"
           "relay informa ao iniciar e só uma regra para o programa libera). Sem WebRTC\n"
           "no navegador ou com o UDP bloqueado, o celular segue só pelo WebSocket, sem\n"
           "nada a fazer. Os jogos não veem diferença.\n"
           "\n"
           "Firewall: o celular precisa alcançar a porta por TCP (a página e o\n"
           "WebSocket) e por UDP (o canal de dados). Num Linux com firewall, libere as\n"
           "portas que o servidor pode usar (" + first + " a " + last + " com a porta padrão), por exemplo:\n"
           "  sudo ufw allow " + first + ":" + last + "/tcp && sudo ufw allow " + first + ":" + last + "/udp\n"
           "  sudo firewall-cmd --permanent --add-port=" + first + "-" + last + "/tcp\n"
           "  sudo firewall-cmd --permanent --add-port=" + first + "-" + last + "/udp\n"
           "  sudo firewall-cmd --reload\n"
           "  sudo nft insert rule inet filter input tcp dport " + first + "-" + last + " accept\n"
           "  sudo nft insert rule inet filter input udp dport " + first + "-" + last + " accept\n"
           "\n"
           "No Windows, o instalador já libera os dois programas em redes privadas.\n";
}

// An existing file gets no remark; the other two states tell the user whether there is now a file
// to edit.
std::string settingsFileLine(const std::string& file, SettingsFileState state) {
    std::string line = "Configurações: " + file;
    if (state == SettingsFileState::created) {
        line += " (criado com os valores padrão)";
    } else if (state == SettingsFileState::notCreated) {
        line += " (não foi possível criar o arquivo; valem os valores padrão)";
    }
    return line;
}

// Adds only the label. The wording of each state belongs to joystickStatusText, and the relay
// calls this again whenever the status changes.
std::string relayJoystickLine(const JoystickStatus& status, JoystickSystem system) {
    return "Joystick virtual: " + joystickStatusText(status, system);
}

// The last port comes from the same function as in the help, so both texts give the same range for
// the same preferred port.
std::string startFailureText(const std::string& bindAddress, std::uint16_t preferredPort) {
    return "não foi possível iniciar o servidor em " + bindAddress + " nas portas " +
           std::to_string(preferredPort) + " a " + std::to_string(server::lastCandidatePort(preferredPort)) +
           ". Verifique se a porta está livre e tente outra com --port.";
}

std::string channelPortLine(std::uint16_t httpPort, std::uint16_t channelPort) {
    // Port 0 means there is no channel, which the relay announces with a different line. With
    // equal numbers there is nothing to tell.
    if (channelPort == 0 || channelPort == httpPort) {
        return {};
    }
    return "Canal de dados: UDP na porta " + std::to_string(channelPort) + ", pois a " + std::to_string(httpPort) +
           " está ocupada; ela muda a cada execução, então um firewall precisa liberar o programa.";
}

// Each character covers two modules, one above the other, so the symbol keeps roughly square
// proportions in a terminal. A symbol of 21 modules with a quiet zone of 2 spans 25 rows and
// columns, which gives 13 lines of 25 characters.
std::vector<std::string> qrHalfBlockLines(const std::string& text, int quietZone) {
    const QrMatrix qr = encodeQrMatrix(text);
    // No symbol could be made for the text; the banner then simply shows the address without a
    // code.
    if (qr.size == 0) {
        return {};
    }
    // Coordinates are those of the symbol, so the quiet zone begins at negative values.
    const int first = -quietZone;
    const int last = qr.size + quietZone;  // one past the end
    // Outside the symbol is the light quiet zone.
    auto light = [&](int x, int y) {
        // Must come before qr.dark, which is thus asked only about modules within the symbol.
        const bool inside = x >= 0 && y >= 0 && x < qr.size && y < qr.size;
        // With an odd number of rows the last line has a lower half past the end. Calling it not
        // light leaves it blank instead of drawing an extra row of quiet zone.
        return y < last && !(inside && qr.dark(x, y));
    };
    std::vector<std::string> lines;
    for (int y = first; y < last; y += 2) {
        std::string line;
        for (int x = first; x < last; ++x) {
            const bool top = light(x, y);
            const bool bottom = light(x, y + 1);
            // The drawn half is the light one: both light give a full block, only the top an upper
            // half, only the bottom a lower half, and two dark modules a space.
            line += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The first host is the one that matters: its address goes into the QR code and into the line for
// games on other devices, while the rest are only listed. The order of hosts is therefore the
// caller's choice of the main address.
std::vector<std::string> relayBannerLines(const std::vector<std::string>& hosts, std::uint16_t port,
                                          const std::string& pairingCode, const std::string& pairingSecret) {
    // With no network address the page can still be opened on this machine.
    const std::string host = hosts.empty() ? "127.0.0.1" : hosts.front();
    const std::string pageAddress = pairedControllerUrl(host, port, pairingCode, pairingSecret);

    std::vector<std::string> lines{"Interface do controle: " + pageAddress};
    for (std::string& line : qrHalfBlockLines(pageAddress)) {
        lines.push_back(std::move(line));
    }
    // An empty code is how the caller says that pairing is off.
    lines.push_back(pairingCode.empty() ? pairingOffLine() : "Código de pareamento: " + pairingCode);
    // The first host is already shown above, so a single host needs no list.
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

std::string pairingOffLine() {
    return "Código de pareamento desligado: qualquer celular na mesma rede pode controlar.";
}

// Uses the same URL builder as the banner, so a phone can pair through the new address with the
// same code.
std::string newAddressLine(const HostEntry& entry, std::uint16_t port, const std::string& pairingCode,
                           const std::string& pairingSecret) {
    std::string line = "Novo endereço: " + pairedControllerUrl(entry.host, port, pairingCode, pairingSecret);
    if (!entry.adapter.empty()) {
        line += " (" + entry.adapter + ")";
    }
    return line;
}

namespace {

// A missing measurement shows a dash, which keeps it apart from a real 0 ms. Otherwise the value
// is rounded to the nearest whole: 23.4 gives "23 ms" and 23.5 gives "24 ms".
std::string wholeMs(std::optional<float> ms) {
    if (!ms) {
        return "—";
    }
    return std::to_string(std::lround(static_cast<double>(*ms))) + " ms";
}

}  // namespace

std::string relayStatusLine(const server::StatusFigures& f) {
    // Zero takes the plural: "0 jogos", "1 jogo", "2 jogos".
    const auto plural = [](long long n) { return n == 1 ? "" : "s"; };
    return std::to_string(f.controllers) + " controle" + plural(f.controllers) + " · " + std::to_string(f.games) +
           " jogo" + plural(f.games) + " · " + std::to_string(std::lround(static_cast<double>(f.rateHz))) +
           " Hz · latência " + wholeMs(f.link.rttMs) + " · maior intervalo " + wholeMs(f.link.maxGapMs);
}

// The prefix follows the active flag, not the number of controllers, and the caller watches that
// same flag to decide when to write this line.
std::string relayPresenceLine(const server::StatusFigures& f) {
    return std::string(f.active ? "Controle conectado · " : "Controle aguardando · ") + relayStatusLine(f);
}

// Counts each byte that starts a UTF-8 character. The top two bits of a continuation byte are 10,
// so "·", stored as C2 B7, counts once. A plain size() would overstate the width of the accented
// status text.
std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    for (unsigned char c : text) {
        width += (c & 0xC0) != 0x80 ? 1 : 0;  // continuation bytes add nothing
    }
    return width;
}

// Writes no line break, so the cursor stays on the status row. If the previous text took 30
// columns and the new one takes 25, five blanks follow it. An empty line blanks the old status
// entirely, which is how the console clears the row before printing a full line.
std::string redrawnStatus(const std::string& line, std::size_t previousWidth) {
    const std::size_t width = displayWidth(line);
    // Widths are unsigned, so the comparison must come before the subtraction: a longer new line
    // would wrap around to a huge count of blanks.
    return "\r" + line + std::string(previousWidth > width ? previousWidth - width : 0, ' ');
}

}  // namespace rc::app
