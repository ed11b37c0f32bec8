#pragma once
// The program's one window as the user sees it: the panels drawn in every
// frame from the live figures and the settings, on top of the window back
// end. Main thread only.

#include "app/core/address_watcher.hpp"
#include "app/gui/qr.hpp"
#include "app/gui/view.hpp"
#include "app/gui/window.hpp"
#include "app/core/lan_addresses.hpp"
#include "server/control_hub.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rc::app {

class Application;

class Dashboard {
public:
    using ApplyPort = std::function<void(std::uint16_t)>;

    Dashboard(Application* app, const server::HubStats* stats, ApplyPort onApplyPort, FrameWaker& waker);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Window, GL 3.3 core context, icons, GUI, logo, host list and the
    // watcher that keeps it current. False when the window system or the
    // context is not available.
    bool initWindow();

    // Frames until the window is closed or `stop` is set. Between frames it
    // asks `takeActivationRequest` whether another copy of the program wants
    // this window brought forward.
    void runLoop(const std::atomic<bool>& stop, const std::function<bool()>& takeActivationRequest = {});
    const LoopCounts& loopCounts() const { return window.loopCounts(); }

    // Address watcher, textures, GUI and window; does nothing when no window
    // is open.
    void shutdown();

private:
    // Drawing, once per frame between the GUI's new frame and render.
    void drawFrame();
    void drawStatusRow(const char* label, const Rgba& colour, const std::string& value);
    void drawStatusPanel();
    void drawControllerPanel();
    void drawPortPanel();
    void drawGameAddressPanel();
    void drawJoystickPanel();
    void drawDiagnosticsPanel();
    void drawQrPanel();
    void drawPairing();  // the code, "Novo código" and "Exigir código"
    void drawInstructions();

    // The page address of the chosen host; with the pairing secret for what
    // opens the page (the QR code, "Copiar", "Abrir interface").
    std::string controllerUrl(bool withSecret) const;
    std::uint16_t shownPort() const;
    void updateQrTexture(const std::string& text);
    void loadLogoTexture();
    void refreshHosts();  // from the latest addresses; the first host chosen
    void takeAddressChange();
    const Layout& layout() const { return window.layout(); }

    Application* app;
    const server::HubStats* stats;
    ApplyPort onApplyPort;
    FrameWaker& waker;
    Window window;
    std::unique_ptr<AddressWatcher> addressWatcher;
    std::vector<NetworkAddress> addresses;  // the latest enumeration
    std::vector<HostEntry> hostEntries;
    std::vector<std::string> hosts;         // the entries' bare hosts
    int selectedHostIndex = 0;
    int portInput = 0;
    std::string settingsFileText;  // read-only field: ImGui needs a writable buffer all the same
    FirewallHintClock firewallHint;
    std::uint64_t channelNoticesBeforeController = 0;  // the channel notices when no phone was there

    // After "Aplicar": the phone must scan again, and the diagnostics start
    // over until a message newer than this one arrives.
    bool rescanPending = false;
    std::optional<std::int64_t> lastPacketAtApply;

    std::uint32_t qrTexture = 0;
    int qrTextureSize = 0;
    QrImageCache qrImage;  // holds the text the image was made from

    std::uint32_t logoTexture = 0;
    int logoWidth = 0;
    int logoHeight = 0;
};

}  // namespace rc::app
