/*
 * Maps the hub's controller state to the values of a virtual joystick and sends the device only
 * what changed. JoystickMirror creates the device at the failsafe and attaches to the hub if that
 * worked; each state then goes through joystickFrame, joystickChanges and one write. `shown` is
 * the last frame the device accepted, and the next difference is taken against it. On destruction
 * the order is detach, failsafe, remove. The other functions turn the device's errors into a
 * state, the name published through the hub and a Portuguese status line.
 */
#include "app/core/joystick.hpp"

#include "app/platform/vjoy.hpp"
#include "flyvane/version.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

namespace rc::app {

namespace {

// Every phone axis on exactly one slot.
constexpr bool eachPhoneAxisOnce() {
    // The table has as many slots as there are phone axes, so no index out of range and none used
    // twice also proves that none is left out. The range test comes first because the count is
    // indexed with the same value.
    std::array<int, server::kAxisCount> seen{};
    for (const JoystickAxisSource& source : kJoystickAxes) {
        if (source.phoneAxis >= seen.size() || seen[source.phoneAxis]++ != 0) {
            return false;
        }
    }
    return true;
}
// A table edit that drops or doubles an axis stops the build here.
static_assert(eachPhoneAxisOnce());
// The failsafe lowers the throttle by slot number, so a throttle moved in the table without its
// slot constant would leave some other axis low. This ties the two together.
static_assert(kJoystickAxes[kJoystickThrottleSlot].phoneAxis == kThrottleAxis);

}  // namespace

// Only the first two numbers count, and parsing stops at whatever follows them: "1.10.3" gives
// 0x010a and "2" gives 0x0200. "v1", "1." and "1.300" all give 0.
std::uint16_t joystickVersion(std::string_view version) {
    unsigned major = 0;
    unsigned minor = 0;
    const char* end = version.data() + version.size();
    auto [afterMajor, ec] = std::from_chars(version.data(), end, major);
    // The limit of 255 keeps each number within its own byte; a larger minor would spill into the
    // major when the two are joined.
    if (ec != std::errc{} || afterMajor == version.data() || major > 255) {
        return 0;
    }
    if (afterMajor != end && *afterMajor == '.') {
        auto [afterMinor, minorEc] = std::from_chars(afterMajor + 1, end, minor);
        if (minorEc != std::errc{} || minor > 255) {
            return 0;
        }
    }
    return static_cast<std::uint16_t>(major << 8 | minor);
}

std::int32_t joystickAxisValue(float value) {
    // Not-a-number has to be caught before the clamp: fmin returns its other argument for it, so
    // it would come out as +1, a full deflection, instead of the centre. The infinities go to the
    // end of their sign.
    if (!std::isfinite(value)) {
        return std::isnan(value) ? 0 : value > 0 ? kJoystickAxisMax : -kJoystickAxisMax;
    }
    // lround takes halves away from zero, so both directions stay symmetric: 0.5 is 16383.5 before
    // rounding and gives 16384, and -0.5 gives -16384.
    const double clamped = std::fmax(-1.0, std::fmin(1.0, static_cast<double>(value)));
    return static_cast<std::int32_t>(std::lround(clamped * kJoystickAxisMax));
}

// A fresh frame already has centred axes and no buttons, so only the throttle is set, to -32759.
JoystickFrame joystickFailsafe() {
    JoystickFrame frame;
    frame.axes[kJoystickThrottleSlot] = kJoystickFailsafeThrottle;
    return frame;
}

JoystickFrame joystickFrame(const server::ControlState& state, bool present) {
    // A state equal to the default one counts as no controller even when `present` is true. Mapped
    // axis by axis, a throttle at 0 would land in the middle of its range, not at its low end.
    if (!present || state == server::ControlState{}) {
        return joystickFailsafe();
    }
    JoystickFrame frame;
    for (std::size_t i = 0; i < server::kAxisCount; ++i) {
        // `i` is the device's slot, not the phone's axis. Slot 2 reads phone axis 1 inverted, so a
        // stick fully down at +1 becomes -32767.
        const JoystickAxisSource source = kJoystickAxes[i];
        const float value = state.axes[source.phoneAxis];
        frame.axes[i] = joystickAxisValue(source.inverted ? -value : value);
    }
    frame.buttons = server::buttonMask(state);
    return frame;
}

// The item array has room for every axis and button at once, so `count` cannot run past it even
// when the whole frame differs. The items after `count` carry no meaning.
JoystickChanges joystickChanges(const JoystickFrame& shown, const JoystickFrame& next) {
    using platform::JoystickChange;
    JoystickChanges out;
    for (std::size_t i = 0; i < server::kAxisCount; ++i) {
        if (shown.axes[i] != next.axes[i]) {
            out.items[out.count++] = {JoystickChange::Kind::axis, static_cast<std::uint8_t>(i), next.axes[i]};
        }
    }
    // A set bit marks a button that changed, while the item carries its new level. From 0101 to
    // 0110 the difference is 0011: button 0 is sent as 0 and button 1 as 1.
    const std::uint32_t differ = shown.buttons ^ next.buttons;
    for (std::size_t i = 0; i < server::kButtonCount; ++i) {
        if ((differ >> i) & 1u) {
            out.items[out.count++] = {JoystickChange::Kind::button, static_cast<std::uint8_t>(i),
                                      static_cast<std::int32_t>((next.buttons >> i) & 1u)};
        }
    }
    return out;
}

// The quotes keep a path with spaces in one piece. With no known path the bare program name is
// used, and finding it is left to the prompt where the command is run.
std::string vjoySetUpCommand(const std::string& tool) {
    return "\"" + (tool.empty() ? std::string("vJoyConfig.exe") : tool) + "\" " + platform::vjoy::kSetUpArguments;
}

namespace {

std::string vjoyStatusText(const JoystickStatus& status) {
    using State = JoystickStatus::State;
    // This form carries the article in lower case, for use inside a sentence; texts that start
    // with the device or name it alone build their own from `node`.
    const std::string device = status.node.empty() ? std::string("o dispositivo do vJoy") : "o " + status.node;
    switch (status.state) {
        case State::off:
            return "Desligado. Ligado, o celular aparece no sistema como o joystick \"vJoy Device\" do vJoy, "
                   "que qualquer simulador enxerga.";
        case State::on: {
            std::string line = "Joystick ativo em " + (status.node.empty() ? std::string("vJoy") : status.node) +
                               " (\"vJoy Device\").";
            if (status.mismatch) {
                line += " O driver e a DLL do vJoy são de versões diferentes: se o joystick não se mexer, "
                        "reinstale o vJoy.";
            }
            return line;
        }
        case State::notInstalled:
            return "Não foi possível usar o joystick: o vJoy não está instalado. Instale o driver vJoy (a versão "
                   "assinada 2.2.2.0 é a que o Windows 10 e 11 aceitam), configure o dispositivo 1 com 8 eixos e "
                   "32 botões e ligue o joystick de novo.";
        case State::driverOff:
            return "Não foi possível usar o joystick: o driver do vJoy está desativado. Ative-o no \"Configure "
                   "vJoy\" (marque \"Enable vJoy\") e ligue o joystick de novo.";
        case State::noDevice:
            return "Não foi possível usar o joystick: nenhum dispositivo do vJoy tem 8 eixos e 32 botões (o "
                   "padrão do vJoy tem só 8 botões). Configure o dispositivo 1 com este comando, num prompt de "
                   "administrador, e ligue o joystick de novo: " +
                   vjoySetUpCommand(status.tool);
        case State::busy:
            return "Não foi possível usar o joystick: " + device +
                   " está em uso por outro programa. Feche o outro programa que usa o vJoy e ligue o joystick de "
                   "novo.";
        case State::lost:
            return "O " + (status.node.empty() ? std::string("dispositivo do vJoy") : status.node) +
                   " deixou de responder (foi removido ou reconfigurado). O joystick continua ligado e volta "
                   "sozinho quando o dispositivo voltar.";
        // joystickStatusText answers the first two of these before it calls this function. The
        // others share the general text with the error number below. Naming them all instead of
        // using a default lets a compiler warn when a new state has no text.
        case State::waitingServer:
        case State::unsupported:
        case State::missing:
        case State::permission:
        case State::failed:
            break;
    }
    return "Não foi possível usar o joystick: o vJoyInterface.dll do vJoy instalado não pôde ser usado (erro " +
           std::to_string(status.errorNumber) + " do Windows). Reinstale o vJoy.";
}

}  // namespace

const char* joystickStateName(JoystickStatus::State state) {
    using State = JoystickStatus::State;
    switch (state) {
        case State::off:
            return server::kJoystickOff;
        case State::waitingServer:
            return "waitingServer";
        case State::on:
            return "on";
        case State::unsupported:
            return "unsupported";
        case State::missing:
            return "missing";
        case State::permission:
            return "permission";
        case State::failed:
            return "failed";
        case State::notInstalled:
            return "notInstalled";
        case State::driverOff:
            return "driverOff";
        case State::noDevice:
            return "noDevice";
        case State::busy:
            return "busy";
        case State::lost:
            return "lost";
    }
    // Only a value outside the enumeration gets past the switch.
    return "failed";
}

std::string joystickStatusText(const JoystickStatus& status, JoystickSystem system) {
    using State = JoystickStatus::State;
    // The same on every system.
    if (status.state == State::waitingServer) {
        return "O joystick aparece quando o servidor estiver ativo.";
    }
    if (status.state == State::unsupported) {
        return "Este sistema não oferece joystick virtual.";
    }
    // From here the two systems part: the same state, such as `off` or `lost`, needs different
    // words and remedies for vJoy than for uinput.
    if (system == JoystickSystem::vjoy) {
        return vjoyStatusText(status);
    }
    switch (status.state) {
        case State::off:
            return "Desligado. Ligado, o celular aparece no sistema como o joystick \"Flyvane RC\", "
                   "que qualquer simulador enxerga.";
        case State::on:
            return status.node.empty() ? std::string("Joystick \"Flyvane RC\" ativo.")
                                       : "Joystick \"Flyvane RC\" ativo em " + status.node + ".";
        case State::missing:
            return "Não foi possível criar o joystick: não existe /dev/uinput (o módulo uinput não está "
                   "carregado). Carregue-o com \"sudo modprobe uinput\"; o pacote do Flyvane o carrega "
                   "sozinho a cada início do sistema.";
        case State::permission:
            return "Não foi possível criar o joystick: sem permissão para usar /dev/uinput. O pacote do "
                   "Flyvane instala a regra que libera o acesso ao usuário da sessão; depois de instalá-lo, "
                   "rode \"sudo modprobe -r uinput && sudo modprobe uinput\" ou reinicie o computador.";
        case State::lost:
            return "O joystick \"Flyvane RC\" deixou de responder; o Flyvane tenta de novo a cada novo estado.";
        case State::waitingServer:
        case State::unsupported:
        case State::failed:
        case State::notInstalled:
        case State::driverOff:
        case State::noDevice:
        case State::busy:
            break;
    }
    // strerror may reuse its buffer on a later call, so its text is copied into a string at once.
    return "Não foi possível criar o joystick: " + std::string(std::strerror(status.errorNumber)) + " (erro " +
           std::to_string(status.errorNumber) + ").";
}

// The start values must be the failsafe, because JoystickMirror takes it as already shown and
// sends only differences from it. With other start values, an axis that stays at its failsafe
// value would never be corrected.
platform::JoystickLayout joystickLayout() {
    const JoystickFrame failsafe = joystickFailsafe();
    platform::JoystickLayout layout;
    layout.name = kJoystickName;
    layout.vendor = kJoystickVendor;
    layout.product = kJoystickProduct;
    layout.version = joystickVersion(kVersion);
    layout.axisMin = -kJoystickAxisMax;
    layout.axisMax = kJoystickAxisMax;
    layout.axes.assign(failsafe.axes.begin(), failsafe.axes.end());
    layout.buttons = server::kButtonCount;
    layout.pressed = failsafe.buttons;
    return layout;
}

namespace {

// Called right after a create, it reads the outcome back from the device. The tool's path and the
// version mismatch are taken before the outcome is known, so failures carry them too.
JoystickStatus statusFor(const platform::VirtualJoystick& device) {
    using State = JoystickStatus::State;
    JoystickStatus status;
    status.tool = device.setupTool();
    status.mismatch = device.driverMismatch();
    if (device.exists()) {
        status.state = State::on;
        status.node = device.node();
        return status;
    }
    switch (device.error()) {
        case platform::JoystickError::unsupported:
            status.state = State::unsupported;
            return status;
        case platform::JoystickError::missing:
            status.state = State::missing;
            break;
        case platform::JoystickError::permission:
            status.state = State::permission;
            break;
        case platform::JoystickError::notInstalled:
            status.state = State::notInstalled;
            break;
        case platform::JoystickError::driverOff:
            status.state = State::driverOff;
            break;
        case platform::JoystickError::noDevice:
            status.state = State::noDevice;
            break;
        case platform::JoystickError::busy:
            status.state = State::busy;
            // The node is kept for this failure because the busy text names the device that is
            // taken.
            status.node = device.node();
            break;
        // An error without a state of its own ends here, and the error number is then what tells
        // one such failure from another.
        default:
            status.state = State::failed;
            break;
    }
    status.errorNumber = device.errorNumber();
    return status;
}

// A thin adapter that lets JoystickMirror work against the JoystickDevice interface, so that
// another device can take the place of the system's.
class SystemJoystick final : public JoystickDevice {
public:
    JoystickStatus create(const platform::JoystickLayout& layout) override {
        device.create(layout);
        return statusFor(device);
    }
    bool write(const platform::JoystickChange* changes, std::size_t count) override {
        return device.write(changes, count);
    }
    void destroy() override { device.destroy(); }

private:
    platform::VirtualJoystick device;
};

}  // namespace

std::unique_ptr<JoystickDevice> systemJoystick() { return std::make_unique<SystemJoystick>(); }

JoystickMirror::JoystickMirror(server::ControlHub& h, std::function<void()> onLostOrBack)
    : JoystickMirror(h, systemJoystick(), std::move(onLostOrBack)) {}

JoystickMirror::JoystickMirror(server::ControlHub& h, std::unique_ptr<JoystickDevice> d,
                               std::function<void()> onLostOrBack)
    : hub(h), device(std::move(d)), shown(joystickFailsafe()), lostOrBack(std::move(onLostOrBack)) {
    // The order matters. The device exists before the hub can send it states, and the state's name
    // is published before attaching, so a loss reported by an early state is not overwritten with
    // "on". After a failed create the mirror stays detached and only holds the reason.
    current = device->create(joystickLayout());
    hub.setJoystickState(joystickStateName(current.state));
    if (active()) {
        hub.setStateSink(this);
    }
}

JoystickMirror::~JoystickMirror() {
    // A mirror that never attached has nothing to undo, and the name of its failure stays
    // published in the hub.
    if (!active()) {
        return;
    }
    // Once this returns the hub never calls again; then the failsafe is the
    // last thing a reader sees before the device goes.
    hub.setStateSink(nullptr);
    // Taken before the next call, which sets `shown` to the failsafe when its write succeeds.
    const bool moved = shown != joystickFailsafe();
    // This can still run `lostOrBack` if the write changes whether the device counts as lost, so
    // what that callback uses must outlive the mirror.
    onControllerState(server::ControlState{}, false);
    // The wait blocks the destroying thread, so it is skipped when the device was already at the
    // failsafe and readers have nothing new to see.
    if (moved) {
        std::this_thread::sleep_for(kJoystickFailsafeHold);
    }
    device->destroy();
    hub.setJoystickState(joystickStateName(JoystickStatus::State::off));
}

// `current` is not written after the constructor, and `lost` is atomic, which is why this needs no
// lock against the hub's calls. The loss is laid over the copy, so the node's name stays available
// for the text.
JoystickStatus JoystickMirror::status() const {
    JoystickStatus status = current;
    if (status.state == JoystickStatus::State::on && lost.load()) {
        status.state = JoystickStatus::State::lost;
    }
    return status;
}

void JoystickMirror::onControllerState(const server::ControlState& state, bool present) {
    const JoystickFrame next = joystickFrame(state, present);
    const JoystickChanges changes = joystickChanges(shown, next);
    if (changes.count == 0) {
        return;
    }
    const bool wrote = device->write(changes.items.data(), changes.count);
    // `lost` takes its new value and returns the old one; the old one equals `wrote` just when the
    // situation flips. Not lost and a failed write is a loss; lost and a good write is a return.
    // Repeated failures or successes do not match, so the hub and the callback hear of each change
    // once.
    if (lost.exchange(!wrote) == wrote) {
        hub.setJoystickState(joystickStateName(wrote ? JoystickStatus::State::on : JoystickStatus::State::lost));
        if (lostOrBack) {
            lostOrBack();
        }
    }
    if (wrote) {
        // Moving on only after a good write keeps failed changes in the next difference. If an
        // axis at 100 fails to go to 200 and the next state says 250, the difference is still
        // taken from 100.
        shown = next;
    }
    // Otherwise `shown` stays: the next state, even an unchanged one, tries again.
}

}  // namespace rc::app
