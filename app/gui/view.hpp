#pragma once
// Everything the dashboard computes before it draws: texts, colours, the
// displayed port and addresses, and the geometry of the diagnostics bars and
// button cells. No GL and no window here, so all of it is unit-tested; the
// GUI code only turns these results into draw calls.

#include "app/core/urls.hpp"
#include "app/gui/window_title.hpp"
#include "app/core/joystick.hpp"
#include "server/control_hub.hpp"
#include "server/pairing.hpp"
#include "server/protocol.hpp"
#include "server/rtc/notice.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rc::app {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// ---- colours -------------------------------------------------------------

inline constexpr Rgba kLabelGrey{0.58f, 0.60f, 0.64f, 1.0f};
inline constexpr Rgba kGreen{0.30f, 0.82f, 0.45f, 1.0f};
inline constexpr Rgba kRed{0.90f, 0.33f, 0.33f, 1.0f};
inline constexpr Rgba kAmber{0.95f, 0.72f, 0.25f, 1.0f};
inline constexpr Rgba kButtonText{0.0f, 0.0f, 0.0f, 1.0f};

inline constexpr Rgba kClearColour{0.08f, 0.09f, 0.10f, 1.0f};

// `top` blended over the opaque `bottom`: what the screen shows, to the 8-bit
// step. The window clears
// to its background blended over the clear colour and draws no background of
// its own, which spares a window-sized blend in every frame.
Rgba compositeOver(const Rgba& top, const Rgba& bottom);

// Style overrides on top of the dark preset.
inline constexpr Rgba kFrameBg{0.173f, 0.210f, 0.028f, 1.0f};
inline constexpr Rgba kFrameBgHovered{0.251f, 0.305f, 0.041f, 1.0f};
inline constexpr Rgba kFrameBgActive{0.329f, 0.400f, 0.054f, 1.0f};
inline constexpr Rgba kButton{0.784f, 0.953f, 0.129f, 1.0f};
inline constexpr Rgba kButtonHovered{0.816f, 0.961f, 0.259f, 1.0f};
inline constexpr Rgba kButtonActive{0.627f, 0.761f, 0.102f, 1.0f};

// Diagnostics.
inline constexpr Rgba kAxisCentreLine{0.58f, 0.60f, 0.64f, 0.60f};
inline constexpr Rgba kCellPressedFill = kGreen;
inline constexpr Rgba kCellPressedNumber{0.06f, 0.09f, 0.06f, 1.0f};
inline constexpr Rgba kCellReleasedFill{0.16f, 0.17f, 0.19f, 1.0f};
inline constexpr Rgba kCellReleasedNumber = kLabelGrey;

// ---- window and layout ---------------------------------------------------

inline constexpr int kWindowWidth = 880;
inline constexpr int kWindowHeight = 500;

inline constexpr float kWindowPaddingX = 16, kWindowPaddingY = 14;
inline constexpr float kWindowRounding = 0;
inline constexpr float kFrameRounding = 3;
inline constexpr float kItemSpacingX = 8, kItemSpacingY = 7;

inline constexpr float kValueColumn = 116;     // row values, from the column's left edge
inline constexpr float kLogoHeight = 28;
inline constexpr float kPortFieldWidth = 120;
inline constexpr float kAxisValueColumn = 64;
inline constexpr float kAxisBarColumn = 120;
inline constexpr float kAxisBarMinWidth = 80;
inline constexpr float kAxisBarRounding = 2;
inline constexpr float kCellRounding = 3;
inline constexpr int kGridColumns = 8;
inline constexpr int kGridRows = 4;

// ---- texts ---------------------------------------------------------------

inline constexpr const char* kServerDownText =
    "Não foi possível iniciar o servidor. Verifique se a porta está livre e tente outra em \"Porta\".";
inline constexpr const char* kRetryCaption = "Tentar novamente";
inline constexpr const char* kRescanHint =
    "A porta mudou. Escaneie o QR Code de novo: o celular continua tentando a porta antiga.";
inline constexpr const char* kUnreachableHint =
    "O celular não consegue acessar este endereço. Conecte o computador à mesma rede Wi-Fi do celular.";
inline constexpr const char* kPortHint = "Porta preferencial. Se estiver ocupada, outra é escolhida.";
// The row under the port that names the settings file in use.
inline constexpr const char* kSettingsFileLabel = "Configurações";
inline constexpr const char* kFirewallHint =
    "Se o celular não abrir a página ou o canal de dados, o Firewall do Windows precisa permitir o Flyvane "
    "(TCP e UDP) em redes privadas, e a rede Wi-Fi precisa estar marcada como privada.";
inline constexpr const char* kGameProtocolNote =
    "O jogo precisa ter suporte ao protocolo Flyvane Direct Connect.";
inline constexpr const char* kQrCaption = "Escaneie o QR Code com o celular conectado à mesma rede Wi-Fi.";
inline constexpr const char* kQrMissing = "Inicie o servidor para gerar o QR Code.";

// ---- pairing ---------------------------------------------------------------

// The code is drawn in its own colour, large, under the QR code.
inline constexpr Rgba kPairingCodeColour{1.0f, 0.95f, 0.55f, 1.0f};
inline constexpr const char* kNewCodeCaption = "Novo código";
inline constexpr const char* kRequireCodeCaption = "Exigir código";
inline constexpr const char* kPairingOffNote =
    "Código desligado: qualquer celular na mesma rede pode controlar.";
// kGuessingNotice (app/core/pairing_notice.hpp) in amber under the code:
// from a burst of guessing until this long has passed without one, so that
// a user back at the computer still sees it.
inline constexpr std::chrono::seconds kGuessingNoticeHold{60};
bool guessingNoticeShown(bool pairing, const server::GuessingFigures& figures, server::Clock::time_point now);
inline constexpr const char* kInstructions[] = {
    "1. Conecte o computador e o celular à mesma rede Wi-Fi.",
    "2. Escaneie o QR Code acima com o celular.",
    "3. Abra a interface do controle no celular.",
    "4. No jogo compatível, selecione Flyvane / Direct Connect.",
    "5. Informe ao jogo o endereço do servidor abaixo.",
};

// The switch of the virtual joystick (shown where the system has one).
inline constexpr const char* kJoystickSwitchLabel = "Joystick virtual";
// Under its line where vJoy has no device that fits: sets device 1 up.
inline constexpr const char* kJoystickSetUpLabel = "Configurar vJoy";

// ---- ports and addresses -------------------------------------------------

// The port in use while a server runs, the preferred one otherwise.
std::uint16_t displayedPort(std::uint16_t portInUse, std::uint16_t preferredPort);

// The port field's value after an edit: 1 ... 65535.
int clampPort(int value);

// Whether "Aplicar" may be clicked for the field's value: a valid port other
// than the preferred one, or the preferred one itself while the server runs
// elsewhere after a fallback (so it can be tried again).
bool applyEnabled(int portInput, std::uint16_t preferredPort, std::uint16_t portInUse = 0);

// The red text while no server runs: it names the bind address when that,
// not the port, is what failed.
std::string serverDownText(bool bindAddressFailed, const std::string& bindAddress);

struct PortNotice {
    std::string text;
    bool fallback = false;  // amber notice instead of the grey hint
};
PortNotice portNotice(std::uint16_t portInUse, std::uint16_t preferredPort);

// ---- status rows ---------------------------------------------------------

// "" for exactly one, "s" otherwise.
const char* pluralSuffix(long long count);

struct StatusRow {
    const char* label;
    Rgba colour;
    std::string value;
};
StatusRow serverStatusRow(bool running);
StatusRow controllerStatusRow(bool controllerActive);
StatusRow gameStatusRow(int games);

// The line under the joystick switch: green while the device exists, amber
// when it cannot be made, grey while off or waiting for the server.
Rgba joystickStatusColour(const JoystickStatus& status);

// Whether the "Configurar vJoy" button shows: vJoy lacks the device, and its
// vJoyConfig.exe is known.
bool joystickSetUpOffered(const JoystickStatus& status);

// ---- QR panel hints -------------------------------------------------------

// The amber lines under the QR code: scan again after a port change (until a
// controller connects), a host the phone cannot reach, and the firewall hint.
std::vector<std::string> qrHints(bool rescanPending, const std::string& host, bool firewallHint = false);

// ---- firewall hint ----------------------------------------------------------
//
// Where the system's firewall keeps phones out until the user allows the
// program (Windows), a server that no phone has reached 30 s after its start
// gets the hint. The count is per server run: every start (the first one,
// "Aplicar", "Tentar novamente") starts it again, and the first controller
// connection of the run ends the hint for the rest of the run, even after the
// phone leaves, since it proved that phones get through. The same holds for
// UDP: a phone on the WebSocket whose data channel has not opened 15 s after
// it asked for one gets the hint, until a channel of the run opens.

inline constexpr std::int64_t kFirewallHintDelayMs = 30'000;
inline constexpr std::int64_t kChannelHintDelayMs = 15'000;

// The connected controller's data channel, as the hint sees it: none asked
// for (or no controller), asked for and not open, or open.
enum class DataChannelState : std::uint8_t { none, pending, open };

// The channel's state from what the relay tells: `peers` it holds now (offers
// it answered whose peer is not gone) and the `latest` of its notices since
// the controller connected. Answered and not open is pending, and so is one
// given up before it opened: the phone flies on over the WebSocket and
// will not ask again on that connection. Open until it closes.
DataChannelState dataChannelState(bool controllerConnected, std::size_t peers,
                                  std::optional<server::RtcNoticeKind> latest);

struct FirewallHintClock {
    std::uint64_t run = 0;  // the server start being counted from
    std::int64_t runStartedMs = 0;
    bool controllerSeen = false;
    bool channelSeen = false;  // a data channel of this run opened
    std::optional<std::int64_t> channelPendingSinceMs;
};

// Once per frame: `startCount` is the number of server starts so far; a new
// one starts the clock again at `nowMs`.
void observeServerRun(FirewallHintClock& clock, std::uint64_t startCount, bool controllerConnected,
                      DataChannelState channel, std::int64_t nowMs);

// Whether the hint shows now: on such a system, while a server runs, 30 s
// after its start until a controller connects, or 15 s into a pending data
// channel until one opens.
bool firewallHintShown(const FirewallHintClock& clock, bool firewallBlocksUntilAllowed, bool running,
                       std::int64_t nowMs);

// ---- diagnostics ------------------------------------------------------------

// What the diagnostics panel shows.
struct DiagnosticsFigures {
    float rateHz = 0;
    std::int64_t lastPacketMs = 0;  // 0: none yet
    server::ControlState state;
};

// After "Aplicar" the panel starts over: neutral until a message newer than
// the last one before the restart (`lastPacketAtApply`) arrives.
DiagnosticsFigures shownDiagnostics(const DiagnosticsFigures& live, std::optional<std::int64_t> lastPacketAtApply);

// ---- diagnostics texts ---------------------------------------------------

std::string rateText(float rateHz);                                   // "%.0f Hz"
std::string ageText(std::int64_t lastPacketMs, std::int64_t nowMs);   // "nenhum ainda", "agora mesmo", ...
std::string clientsText(int controllers, int games);                  // "1 controle · 2 jogos"
std::string axisLabel(std::size_t index);                             // "Eixo 1" for index 0
std::string axisValueText(float value);                               // "%+.2f"
std::string buttonNumberText(int index);

// ---- link quality ---------------------------------------------------------

// Grades of the status-dot palette: round trip green under 30 ms, amber under
// 80 ms, red from there; longest gap green up to 150 ms, amber up to 250 ms,
// red above. Graded on the whole milliseconds shown.
Rgba roundTripColour(float ms);
Rgba gapColour(float ms);

// "Latência": "23 ms (máx. 41 ms)"; "Maior intervalo": "104 ms · 0 travadas".
// "—" in label grey without a controller or before the figure is measured.
inline constexpr const char* kNotMeasured = "—";
StatusRow latencyRow(int controllers, const server::LinkFigures& link);
StatusRow gapRow(int controllers, const server::LinkFigures& link);

// "Perdidos": the share of states lost over the last 10 s with one decimal
// and a comma, and the way the states come: "0,4% · canal de dados",
// "0,0% · WebSocket". Green up to 1%, amber up to 5%, red above (graded on
// the tenth shown). A controller that sends no sequence numbers has no
// share: "— · WebSocket" in label grey.
Rgba lossColour(float share);
StatusRow lossRow(int controllers, const server::LinkFigures& link);

// ---- screen scale ----------------------------------------------------------

// Every size of the window at the monitor's content scale (1 at 96 dpi, 2 on
// a 200% screen). Unusable scales count as 1.
struct Layout {
    float scale = 1;
    int windowWidth = kWindowWidth, windowHeight = kWindowHeight;
    int minWidth = 0, minHeight = 0;  // below this the QR code would be clipped
    float fontSize = 13;              // the GUI's default font, in pixels
    float valueColumn = kValueColumn;
    float logoHeight = kLogoHeight;
    float portFieldWidth = kPortFieldWidth;
    float axisValueColumn = kAxisValueColumn;
    float axisBarColumn = kAxisBarColumn;
    int qrMaxSide = 196;
    float codeFontSize = 40;  // the pairing code
    friend bool operator==(const Layout&, const Layout&) = default;
};
Layout layoutFor(float contentScale);

// ---- geometry ------------------------------------------------------------

struct Vec2f {
    float x = 0, y = 0;
    friend bool operator==(const Vec2f&, const Vec2f&) = default;
};

struct RectF {
    Vec2f min, max;
    friend bool operator==(const RectF&, const RectF&) = default;
};

// Width of the left column for the window's remaining content width.
float leftColumnWidth(float availableWidth, float itemSpacingX);

// Logo drawn 28 px high (times the scale), its width following the image's
// proportions.
Vec2f logoDrawSize(int logoWidth, int logoHeight, float scale = 1);

// Cursor shift that centres the QR image in the available width.
float qrCentringOffset(float availableWidth, int imageSide);

// Radius of the status dot for the current font size.
float statusDotRadius(float fontSize);

struct AxisBar {
    RectF background;
    RectF fill;        // empty (min.x == max.x) for 0
    Vec2f lineTop, lineBottom;
    Vec2f size;        // the item reserved after drawing
};
// `origin` is the cursor's screen position at the bar's start, `remaining`
// the row's remaining width there.
AxisBar axisBarGeometry(Vec2f origin, float remaining, float lineHeight, float value, float scale = 1);

struct ButtonGrid {
    float cell = 0;   // side of one cell
    float pitch = 0;  // distance between cell corners
    Vec2f size;       // the item reserved after drawing
};
ButtonGrid buttonGridGeometry(float lineHeightWithSpacing, float scale = 1);

// Cell of button `index` (0 top-left, 31 bottom-right), rows of 8.
RectF buttonCellRect(const ButtonGrid& grid, Vec2f origin, int index);

// Where text of `textSize` goes to sit centred in `cell`.
Vec2f centredTextPosition(const RectF& cell, Vec2f textSize);

}  // namespace rc::app
