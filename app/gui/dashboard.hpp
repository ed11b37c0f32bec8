#pragma once
// The program's one window: its native window, GL context and GUI, the frame
// loop, and the dashboard drawn in every frame. Main thread only.

#include "app/gui/qr.hpp"
#include "app/gui/view.hpp"
#include "server/control_hub.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct GLFWwindow;

namespace rc::app {

class Application;

class Dashboard {
public:
    using ApplyPort = std::function<void(std::uint16_t)>;

    Dashboard(Application* app, const server::HubStats* stats, ApplyPort onApplyPort);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Window, GL 3.3 core context, icons, GUI, logo, host list. False when
    // the window system or the context is not available.
    bool initWindow();

    // Frames until the window is closed or `stop` is set. Between frames it
    // asks `takeActivationRequest` whether another copy of the program wants
    // this window brought forward.
    void runLoop(const std::atomic<bool>& stop, const std::function<bool()>& takeActivationRequest = {});

    // Textures, GUI and window; does nothing when no window is open.
    void shutdown();

    // Drawing, once per frame between the GUI's new frame and render.
    void drawFrame();
    std::string controllerUrl() const;
    void drawStatusRow(const char* label, const Rgba& colour, const std::string& value);
    void drawStatusPanel();
    void drawControllerPanel();
    void drawPortPanel();
    void drawGameAddressPanel();
    void drawDiagnosticsPanel();
    void drawQrPanel();
    void drawInstructions();

    void updateQrTexture(const std::string& text);
    void loadLogoTexture();
    void refreshHosts();

private:
    void bringForward();
    std::uint16_t shownPort() const;

    Application* app;
    const server::HubStats* stats;
    ApplyPort onApplyPort;
    GLFWwindow* window = nullptr;
    std::vector<std::string> hosts;
    int selectedHostIndex = 0;
    int portInput = 0;

    std::uint32_t qrTexture = 0;
    int qrTextureSize = 0;
    QrImageCache qrImage;  // holds the text the image was made from

    std::uint32_t logoTexture = 0;
    int logoWidth = 0;
    int logoHeight = 0;
};

}  // namespace rc::app
