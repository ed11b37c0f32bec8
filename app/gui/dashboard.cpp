// What the dashboard draws in each frame, and the textures it draws with.
// The texts, colours and geometry come from view.hpp; this file only issues
// the GUI calls.

#include "app/gui/dashboard.hpp"

#include "app/gui/application.hpp"
#include "app/gui/image.hpp"
#include "app/gui/textures.hpp"
#include "app/gui/widgets.hpp"
#include "app/core/lan_addresses.hpp"
#include "app/core/pairing_notice.hpp"
#include "app/platform/platform.hpp"
#include "server/embedded_assets.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace rc::app {

using namespace widgets;

// The settings must be loaded and their file chosen before this runs: the port field and the file
// row take their first content from them here. The window itself opens in initWindow, where a
// failure can be reported.
Dashboard::Dashboard(Application* app, const server::HubStats* stats, ApplyPort onApplyPort, FrameWaker& waker)
    : app(app), stats(stats), onApplyPort(std::move(onApplyPort)), waker(waker), window(waker),
      portInput(app->readSettings().port), settingsFileText(platform::pathUtf8(app->usedSettingsFile())) {}

// After Application::shutdown the window is already closed, and this second call returns at the
// isOpen check.
Dashboard::~Dashboard() { shutdown(); }

// False only when the window does not open. A missing logo or an empty address list does not stop
// the start.
bool Dashboard::initWindow() {
    if (!window.open()) {
        return false;
    }
    // Needs the open window: a texture can be uploaded only while its graphics context exists.
    loadLogoTexture();
    addresses = platform::lanIpv4Addresses();
    refreshHosts();
    // The network may change while the program runs (Wi-Fi joined later).
    addressWatcher = std::make_unique<AddressWatcher>([this](const auto&) { waker.wake(); });
    return true;
}

void Dashboard::runLoop(const std::atomic<bool>& stop, const std::function<bool()>& takeActivationRequest) {
    window.run(
        stop,
        [&] {
            // Another copy asked for this window: raised here, on the thread that owns it.
            if (takeActivationRequest && takeActivationRequest()) {
                window.bringForward();
            }
            // Done in this step and not in drawFrame, so a network change does not swap the host
            // list between two panels of one frame.
            takeAddressChange();
        },
        [this] { drawFrame(); }, [this] { return stats->controllerActive.load(); });
}

// The order matters: the watcher goes first, as its callback uses this object's waker, then the
// textures while their graphics context exists, and the window last. Without an open window there
// is nothing to release, so a second call does nothing.
void Dashboard::shutdown() {
    if (!window.isOpen()) {
        return;
    }
    addressWatcher.reset();
    deleteTexture(qrTexture);
    qrTextureSize = 0;
    deleteTexture(logoTexture);
    window.close();
}

// Called every frame; unless the cache reports a change, the texture in use stays. A change that
// brings no image still deletes the old texture and leaves the size at 0.
void Dashboard::updateQrTexture(const std::string& text) {
    QrImageCache::Update update = qrImage.update(text, layout().qrMaxSide);
    if (!update.changed) {
        return;
    }
    deleteTexture(qrTexture);
    qrTextureSize = 0;
    if (update.image.width > 0) {
        // No linear filtering, unlike the logo: drawQrPanel draws this image at its own pixel
        // size, and the edges of the modules should stay sharp for the camera.
        qrTexture = uploadRgbaTexture(update.image.pixels.data(), update.image.width, update.image.height, false);
        qrTextureSize = update.image.width;
    }
}

// A failure here is silent. While logoTexture is 0, drawFrame writes the window title in place of
// the logo.
void Dashboard::loadLogoTexture() {
    const server::EmbeddedAsset* asset = server::findEmbeddedAsset("img/logo.png");
    if (asset == nullptr) {
        return;
    }
    RgbaImage image = decodePngRgba(asset->data, static_cast<std::size_t>(asset->size));
    if (image.width > 0 && image.height > 0) {
        // Linear filtering: the logo is drawn scaled.
        logoTexture = uploadRgbaTexture(image.pixels.data(), image.width, image.height, true);
        logoWidth = image.width;
        logoHeight = image.height;
    }
}

// Rebuilds the host list from the current bind address and selects the first entry. Used at the
// start and after a retry or a port change; a network change goes through takeAddressChange, which
// carries the selection over instead.
void Dashboard::refreshHosts() {
    hostEntries = buildHostEntries(app->readSettings().bindAddress, addresses);
    // selectedHostIndex is used with both `hosts` and `hostEntries`, so the two must be replaced
    // together.
    hosts = hostsOf(hostEntries);
    selectedHostIndex = 0;
}

// The watcher's callback merely wakes the loop; the new addresses are fetched here, on the
// window's thread, so the lists need no lock.
void Dashboard::takeAddressChange() {
    std::optional<std::vector<NetworkAddress>> fresh = addressWatcher ? addressWatcher->takeChange() : std::nullopt;
    if (!fresh) {
        return;
    }
    addresses = std::move(*fresh);
    std::vector<HostEntry> entries = buildHostEntries(app->readSettings().bindAddress, addresses);
    std::vector<std::string> freshHosts = hostsOf(entries);
    // Must run before `hosts` is overwritten below: the old index has a meaning only in the old
    // list.
    selectedHostIndex = reselectHost(hosts, selectedHostIndex, freshHosts);
    hostEntries = std::move(entries);
    hosts = std::move(freshHosts);
}

std::uint16_t Dashboard::shownPort() const {
    return displayedPort(stats->port.load(), app->readSettings().port);
}

// With the code K7M2QP the address ends in #K7M2QP, and with the secret a dash and the secret
// follow. With pairing off both getters return empty text, which leaves the plain address.
std::string Dashboard::controllerUrl(bool withSecret) const {
    return pairedControllerUrl(selectedHost(hosts, selectedHostIndex), shownPort(), app->pairingCodeInForce(),
                               withSecret ? app->pairingSecretInForce() : std::string());
}

// State first, drawing after: the rescan flag, the firewall hint and the QR texture are brought up
// to date before the panels that read them. A click that changes the address, such as another host
// or a new code, therefore reaches the QR image in the next frame.
void Dashboard::drawFrame() {
    if (stats->controllerActive.load()) {
        rescanPending = false;  // the phone found the new port
    }
    const bool controllerConnected = stats->controllers.load() > 0 || stats->controllerActive.load();
    // Only the notices since a phone connected speak of its channel.
    const Application::ChannelFacts channel = app->channelFacts();
    // While no phone is connected the mark follows the count. If it stands at 3 when one connects,
    // notice 3 is ignored and `latest` stays empty until the count reaches 4.
    if (!controllerConnected) {
        channelNoticesBeforeController = channel.notices;
    }
    const std::optional<server::RtcNoticeKind> latest =
        channel.notices > channelNoticesBeforeController ? channel.latest : std::nullopt;
    // The start count goes in because a restart on the same port is a new run too.
    observeServerRun(firewallHint, app->serverStartCount(), controllerConnected,
                     dataChannelState(controllerConnected, channel.peers, latest), server::steadyMillisNow());
    updateQrTexture(stats->running.load() ? controllerUrl(true) : std::string());

    // Position and size are set in every frame, so this one GUI window keeps covering the whole
    // work area when the system window is resized.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos, ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(viewport->WorkSize, ImGuiCond_Always);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoBackground;  // the window back end clears to it
    ImGui::Begin(kWindowTitle, nullptr, flags);

    if (logoTexture != 0) {
        const Vec2f size = logoDrawSize(logoWidth, logoHeight, layout().scale);
        image(logoTexture, size.x, size.y);
    } else {
        ImGui::TextUnformatted(kWindowTitle);
    }
    ImGui::Separator();

    // Measured after the logo and the separator, so the columns get the height that is left.
    const ImVec2 region = ImGui::GetContentRegionAvail();
    const float leftWidth = leftColumnWidth(region.x, ImGui::GetStyle().ItemSpacing.x);
    // Begin and BeginChild need their End calls even when they return false, so their results are
    // not tested.
    ImGui::BeginChild("LeftColumn", ImVec2(leftWidth, region.y), false, 0);
    drawStatusPanel();
    drawControllerPanel();
    drawPortPanel();
    drawGameAddressPanel();
    drawJoystickPanel();
    drawDiagnosticsPanel();
    ImGui::EndChild();

    ImGui::SameLine();
    ImGui::BeginChild("RightColumn", ImVec2(0, region.y), false, 0);
    drawQrPanel();
    drawInstructions();
    ImGui::EndChild();

    ImGui::End();
}

// The circle goes straight to the draw list, which takes no space in the layout, so the Dummy
// reserves it. With r = 5 the centre lies 5 right of the cursor and the Dummy is 10 wide: the text
// starts after the dot.
void Dashboard::drawStatusRow(const char* label, const Rgba& colour, const std::string& value) {
    rowLabel(label, layout().valueColumn);
    const float r = statusDotRadius(ImGui::GetFontSize());
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(cursor.x + r, cursor.y + ImGui::GetTextLineHeight() * 0.5f),
                                                r, ImGui::GetColorU32(toImVec4(colour)), 12);
    ImGui::Dummy(ImVec2(r * 2, ImGui::GetTextLineHeight()));
    ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::TextUnformatted(value.c_str());
}

void Dashboard::drawStatusPanel() {
    const bool running = stats->running.load();
    for (const StatusRow& row : {serverStatusRow(running), controllerStatusRow(stats->controllerActive.load()),
                                 gameStatusRow(stats->games.load())}) {
        drawStatusRow(row.label, row.colour, row.value);
    }
    // Hidden while the server is down: the line is kept from the last run and would speak of a
    // channel that is gone.
    if (const std::string channel = app->channelLine(); running && !channel.empty()) {
        wrappedTextColoured(kLabelGrey, channel.c_str());
    }
    if (!running) {
        ImGui::Spacing();
        const Settings& settings = app->readSettings();
        const bool addressFailed = app->startFailedAtBindAddress();
        wrappedTextColoured(kRed, serverDownText(addressFailed, settings.bindAddress).c_str());
        if (button(kRetryCaption)) {
            // Copied before the retry: `settings` refers to the very object that retryStart
            // reloads, so afterwards the old port would be lost.
            const std::uint16_t preferred = settings.port;
            app->retryStart();  // synchronously, like "Aplicar"
            refreshHosts();     // the bind address may be another one now
            // The field follows the file only if the port changed there. With 9000 typed and 8765
            // still in the file, 9000 stays.
            if (app->readSettings().port != preferred) {
                portInput = app->readSettings().port;
            }
        }
    }
}

void Dashboard::drawControllerPanel() {
    heading("Interface do controle");
    // What opens the page carries the secret; the text in the row, which
    // anyone near the screen reads, only the code.
    const std::string url = controllerUrl(true);

    if (hosts.size() > 1) {
        rowLabel("Endereço", layout().valueColumn);
        ImGui::SetNextItemWidth(-1.0f);
        // Needs a list that is not empty, or the upper bound would be -1; the size test above sees
        // to that.
        const int shown = std::clamp(selectedHostIndex, 0, static_cast<int>(hostEntries.size()) - 1);
        const std::string preview = hostEntryLabel(hostEntries[static_cast<std::size_t>(shown)]);
        if (ImGui::BeginCombo("##host", preview.c_str())) {
            for (int i = 0; i < static_cast<int>(hostEntries.size()); ++i) {
                const bool selected = i == selectedHostIndex;
                // Without an ID of its own, an entry would clash with another of the same label.
                ImGui::PushID(i);
                const std::string label = hostEntryLabel(hostEntries[static_cast<std::size_t>(i)]);
                if (ImGui::Selectable(label.c_str(), selected)) {
                    selectedHostIndex = i;
                }
                ImGui::PopID();
                if (selected) {
                    ImGui::SetItemDefaultFocus();
                }
            }
            // Inside the if, unlike EndChild: EndCombo may be called only when BeginCombo returned
            // true.
            ImGui::EndCombo();
        }
    }

    labelledRow("Endereço", layout().valueColumn, controllerUrl(false));
    copyButton("copy-url", url);

    ImGui::BeginDisabled(!stats->running.load());
    if (button("Abrir interface", ImVec2(-1.0f, 0.0f))) {
        platform::openInBrowser(url);
    }
    ImGui::EndDisabled();
}

void Dashboard::drawPortPanel() {
    heading("Porta");
    ImGui::SetNextItemWidth(layout().portFieldWidth);
    // Steps of 0 leave out the plus and minus buttons.
    if (ImGui::InputInt("##port", &portInput, 0, 0, ImGuiInputTextFlags_CharsDecimal)) {
        // The field accepts any int; clamping at each edit keeps the number within what the cast
        // to 16 bits below can hold.
        portInput = clampPort(portInput);
    }

    ImGui::SameLine();
    const std::uint16_t preferred = app->readSettings().port;
    // The running port counts too, since applyPort accepts the unchanged preferred port after a
    // fallback: with 8765 preferred and the server on 8766, applying 8765 tries it again.
    ImGui::BeginDisabled(!applyEnabled(portInput, preferred, stats->port.load()));
    const bool apply = button("Aplicar");
    ImGui::EndDisabled();
    if (apply && onApplyPort) {
        onApplyPort(static_cast<std::uint16_t>(portInput));  // restarts the server, synchronously
        // Read after the restart: until the hub forgot the old connections
        // (after the settings are saved) their messages still counted.
        lastPacketAtApply = stats->lastPacketMs.load();
        // A phone still holds the address with the old port, so it must scan again; if the restart
        // failed there is no server to reach and no reason to ask. drawFrame clears the flag once
        // a controller is active.
        rescanPending = stats->running.load();
        refreshHosts();
    }

    // Read after a possible apply, so the notice matches the new server.
    const PortNotice notice = portNotice(stats->port.load(), app->readSettings().port);
    wrappedTextColoured(notice.fallback ? kAmber : kLabelGrey, notice.text.c_str());

    // The file in use, selectable and copyable: the user may want to edit it.
    rowLabel(kSettingsFileLabel, layout().valueColumn);
    // A negative width would mean a distance from the right edge to ImGui, hence the minimum. With
    // 300 available and a button of 80 the field gets 220; with 60 available it gets 1, not -20.
    ImGui::SetNextItemWidth(std::max(1.0f, ImGui::GetContentRegionAvail().x - copyButtonWidth()));
    // The size passed includes the terminating null. ReadOnly keeps ImGui from editing the
    // string's own buffer.
    ImGui::InputText("##settings-file", settingsFileText.data(), settingsFileText.size() + 1,
                     ImGuiInputTextFlags_ReadOnly);
    copyButton("copy-settings-file", settingsFileText);
}

void Dashboard::drawGameAddressPanel() {
    heading("Endereço para o jogo");
    const std::uint16_t port = shownPort();
    const std::string local = localGameAddress(port);
    // Follows the host chosen in the controller panel, which is drawn earlier, so a new choice
    // shows here in the same frame.
    const std::string lan = lanGameAddress(selectedHost(hosts, selectedHostIndex), port);
    labelledRow("Mesma máquina", layout().valueColumn, local);
    copyButton("copy-game-local", local);
    labelledRow("Outro disp.", layout().valueColumn, lan);
    copyButton("copy-game-lan", lan);
    wrappedTextColoured(kLabelGrey, kGameProtocolNote);
}

void Dashboard::drawJoystickPanel() {
    if (!platform::virtualJoystickSupported()) {
        return;  // no switch where the system has no such device
    }
    // A copy for the checkbox to write to: the setting itself must change through setJoystick,
    // which returns early when the value is already the same.
    bool on = app->readSettings().joystick;
    if (ImGui::Checkbox(kJoystickSwitchLabel, &on)) {
        app->setJoystick(on);  // makes or removes the device, synchronously
    }
    // Before the status is read, so the frame in which the set-up run is found to have ended
    // already shows the new attempt's result. It does not block while the run lasts.
    app->finishJoystickSetUp();
    const JoystickStatus status = app->joystickStatus();
    wrappedTextColoured(joystickStatusColour(status), joystickStatusText(status).c_str());
    if (joystickSetUpOffered(status)) {
        // Stays greyed until finishJoystickSetUp has joined the thread, not just until the tool
        // ends.
        ImGui::BeginDisabled(app->joystickSetUpRunning());
        if (ImGui::Button(kJoystickSetUpLabel)) {
            app->setUpJoystick();
        }
        ImGui::EndDisabled();
    }
}

void Dashboard::drawQrPanel() {
    if (stats->running.load() && qrTexture != 0) {
        const float shift = qrCentringOffset(ImGui::GetContentRegionAvail().x, qrTextureSize);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
        const float side = static_cast<float>(qrTextureSize);
        image(qrTexture, side, side);
        drawPairing();
        wrappedText(kQrCaption);
        const bool firewall = firewallHintShown(firewallHint, platform::firewallBlocksUntilAllowed(),
                                                stats->running.load(), server::steadyMillisNow());
        for (const std::string& hint : qrHints(rescanPending, selectedHost(hosts, selectedHostIndex), firewall)) {
            wrappedTextColoured(kAmber, hint.c_str());
        }
    } else {
        textColoured(kLabelGrey, kQrMissing);
        // Drawn without a QR code too: the code can be renewed and pairing switched while the
        // server is down.
        drawPairing();
    }
}

void Dashboard::drawPairing() {
    const Settings& settings = app->readSettings();
    if (settings.pairing) {
        // Large and centred under the QR code: typed on a phone from across the desk.
        ImGui::PushFont(window.codeFont());
        // Measured while the code font is pushed; with the default font the width, and so the
        // centring, would be wrong.
        const float width = ImGui::CalcTextSize(settings.pairingCode.c_str()).x;
        // Half the free space: 400 available and a text 160 wide give a shift of 120. A text wider
        // than the column starts at the left edge.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) * 0.5f));
        textColoured(kPairingCodeColour, settings.pairingCode);
        ImGui::PopFont();
        if (guessingNoticeShown(settings.pairing, app->guessingFigures(), server::Clock::now())) {
            wrappedTextColoured(kAmber, kGuessingNotice);
        }
        if (button(kNewCodeCaption)) {
            app->renewPairingCode();  // phones with the old code are dropped
        }
        // Puts the checkbox beside the new-code button; with pairing off there is no button and it
        // goes under the note.
        ImGui::SameLine();
    } else {
        wrappedTextColoured(kLabelGrey, kPairingOffNote);
    }
    // Again a copy, so that requirePairing sees the old value, and can make a missing code, save
    // and inform the server.
    bool require = settings.pairing;
    if (ImGui::Checkbox(kRequireCodeCaption, &require)) {
        app->requirePairing(require);
    }
}

void Dashboard::drawInstructions() {
    heading("Como usar");
    for (const char* line : kInstructions) {
        wrappedText(line);
    }
}

}  // namespace rc::app
