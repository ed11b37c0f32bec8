// The dashboard window's life: native window and GL context, GUI set-up, the
// frame loop and teardown; textures for the QR code and the logo.

#include "app/gui/dashboard.hpp"

#include "app/gui/application.hpp"
#include "app/gui/image.hpp"
#include "app/gui/textures.hpp"
#include "app/gui/window_icons.hpp"
#include "app/lan_addresses.hpp"
#include "server/embedded_assets.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <vector>

namespace rc::app {

namespace {

ImVec4 toImVec4(const Rgba& c) { return {c.r, c.g, c.b, c.a}; }

void applyStyle() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = {kWindowPaddingX, kWindowPaddingY};
    style.WindowRounding = kWindowRounding;
    style.FrameRounding = kFrameRounding;
    style.ItemSpacing = {kItemSpacingX, kItemSpacingY};
    ImVec4* colours = style.Colors;
    colours[ImGuiCol_FrameBg] = toImVec4(kFrameBg);
    colours[ImGuiCol_FrameBgHovered] = toImVec4(kFrameBgHovered);
    colours[ImGuiCol_FrameBgActive] = toImVec4(kFrameBgActive);
    colours[ImGuiCol_Button] = toImVec4(kButton);
    colours[ImGuiCol_ButtonHovered] = toImVec4(kButtonHovered);
    colours[ImGuiCol_ButtonActive] = toImVec4(kButtonActive);
    colours[ImGuiCol_Header] = toImVec4(kFrameBg);
    colours[ImGuiCol_HeaderHovered] = toImVec4(kFrameBgHovered);
    colours[ImGuiCol_HeaderActive] = toImVec4(kFrameBgActive);
}

void setWindowIcons(GLFWwindow* window) {
    std::vector<RgbaImage> decoded;
    for (std::uint64_t i = 0; i < windowIconPngCount; ++i) {
        RgbaImage image = decodePngRgba(windowIconPngs[i].data, static_cast<std::size_t>(windowIconPngs[i].size));
        if (image.width > 0 && image.height > 0) {
            decoded.push_back(std::move(image));
        }
    }
    if (decoded.empty()) {
        return;
    }
    std::vector<GLFWimage> images;
    for (RgbaImage& image : decoded) {
        images.push_back(GLFWimage{image.width, image.height, image.pixels.data()});
    }
    glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

}  // namespace

Dashboard::Dashboard(Application* app, const server::HubStats* stats, ApplyPort onApplyPort)
    : app(app), stats(stats), onApplyPort(std::move(onApplyPort)), portInput(app->readSettings().port) {}

Dashboard::~Dashboard() { shutdown(); }

bool Dashboard::initWindow() {
    if (glfwInit() != GLFW_TRUE) {
        return false;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        return false;
    }
    setWindowIcons(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // no layout file read or written
    applyStyle();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");

    loadLogoTexture();
    refreshHosts();
    return true;
}

void Dashboard::runLoop(const std::atomic<bool>& stop, const std::function<bool()>& takeActivationRequest) {
    if (window == nullptr) {
        return;
    }
    while (!glfwWindowShouldClose(window) && !stop.load()) {
        glfwPollEvents();
        if (takeActivationRequest && takeActivationRequest()) {
            bringForward();
        }

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        drawFrame();
        ImGui::Render();

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(kClearColour.r, kClearColour.g, kClearColour.b, kClearColour.a);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }
}

// Another copy of the program asked for this window: back from the task bar
// and to the front, done here on the thread that owns the window.
void Dashboard::bringForward() {
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE) {
        glfwRestoreWindow(window);
    }
    glfwShowWindow(window);
    glfwFocusWindow(window);
}

void Dashboard::shutdown() {
    if (window == nullptr) {
        return;
    }
    deleteTexture(qrTexture);
    qrTextureSize = 0;
    deleteTexture(logoTexture);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    window = nullptr;
}

void Dashboard::updateQrTexture(const std::string& text) {
    QrImageCache::Update update = qrImage.update(text);
    if (!update.changed) {
        return;
    }
    deleteTexture(qrTexture);
    qrTextureSize = 0;
    if (update.image.width > 0) {
        qrTexture = uploadRgbaTexture(update.image.pixels.data(), update.image.width, update.image.height, false);
        qrTextureSize = update.image.width;
    }
}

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

void Dashboard::refreshHosts() {
    hosts = hostListFor(app->readSettings().bindAddress);
    selectedHostIndex = 0;
}

}  // namespace rc::app
