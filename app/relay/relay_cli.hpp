#pragma once
// The headless relay's command line and console text, as pure functions.

#include "app/core/joystick.hpp"
#include "app/core/lan_addresses.hpp"
#include "server/net/http_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rc::app {

struct RelayArguments {
    bool help = false;
    bool version = false;  // print "flyvane <version>" and stop
    std::optional<std::uint16_t> port;
    std::optional<std::string> bindAddress;
    bool demo = false;                      // a simulated controller while no phone is there
    std::optional<std::string> recordFile;  // every message games receive goes here
    std::optional<std::string> replayFile;  // a recording played to games
    bool loop = false;                      // the replay starts over at its end
    bool joystick = false;                  // the virtual joystick, whatever the settings file says
    std::optional<bool> pairing;            // --pairing on|off: this run only
    bool newCode = false;                   // --new-code: a new pairing code, saved
    std::string error;  // non-empty: the arguments are unusable
};

// argv without the program name.
RelayArguments parseRelayArguments(const std::vector<std::string>& args);

std::string relayUsage();

// Where the settings file stood when the relay started.
enum class SettingsFileState {
    existing,    // read as it was
    created,     // there was none: written with the defaults, for the user to edit
    notCreated,  // there was none and it could not be written: the defaults hold
};

// The line before the banner that names the settings file, e.g.
// "Configurações: /home/ana/.config/flyvane/flyvane-server.conf".
std::string settingsFileLine(const std::string& file, SettingsFileState state);

// What the relay does besides relaying, for the lines after the banner:
// the demo, the recording, the replay (with its length in ms).
std::vector<std::string> relayModeLines(const RelayArguments& args, std::size_t replayMessages = 0,
                                        std::int64_t replayMs = 0);

// The relay's joystick line, e.g. "Joystick virtual: Joystick "Flyvane RC"
// ativo em /dev/input/event5.".
std::string relayJoystickLine(const JoystickStatus& status, JoystickSystem system = platform::joystickSystem());

// Why no server runs: the bind address and the ports tried.
std::string startFailureText(const std::string& bindAddress, std::uint16_t preferredPort);

// The start line when the data channel's UDP could not take the HTTP
// port's number (another program holds it): the port it took instead, which
// a firewall rule for the ports does not cover. Empty when the numbers match
// or there is no channel.
std::string channelPortLine(std::uint16_t httpPort, std::uint16_t channelPort);

// The text as a QR code (error correction level M) in Unicode half blocks,
// one line per two module rows. Light modules and the quiet zone are drawn,
// dark ones left blank, which reads right on the usual dark terminal.
std::vector<std::string> qrHalfBlockLines(const std::string& text, int quietZone = 2);

// Console lines once the server runs: the controller page address of the
// first host with its QR code, the pairing code (the address then carries
// it, and the secret when given, see pairedControllerUrl) or, without one,
// pairingOffLine, the other hosts, the two game addresses.
std::vector<std::string> relayBannerLines(const std::vector<std::string>& hosts, std::uint16_t port,
                                          const std::string& pairingCode = {}, const std::string& pairingSecret = {});

// The banner's line when pairing is off: anyone may drive.
std::string pairingOffLine();

// The line for an address that appeared while the relay runs (a network
// joined): the page address there, and the adapter when it is known.
std::string newAddressLine(const HostEntry& entry, std::uint16_t port, const std::string& pairingCode = {},
                           const std::string& pairingSecret = {});

// The console status: controllers, games, rate, round trip, longest gap,
// e.g. "1 controle · 0 jogos · 120 Hz · latência 23 ms · maior intervalo 104 ms".
std::string relayStatusLine(const server::StatusFigures& figures);

// The line written when presence changes and stdout is not a terminal:
// "Controle conectado · " or "Controle aguardando · ", then the status.
std::string relayPresenceLine(const server::StatusFigures& figures);

// Characters a terminal shows for UTF-8 text: one per code point.
std::size_t displayWidth(const std::string& text);

// What redraws the status line in place: back to the line's start, the new
// text, and blanks over whatever the previous one left beyond it.
std::string redrawnStatus(const std::string& line, std::size_t previousWidth);

}  // namespace rc::app
