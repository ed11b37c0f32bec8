// The window's life: native window and GL context, icons, GUI set-up and
// style, the frame loop and teardown.

#include "app/gui/window.hpp"

#include "app/gui/image.hpp"
#include "app/gui/view.hpp"
#include "app/gui/widgets.hpp"
#include "app/gui/window_icons.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <vector>

namespace rc::app {

namespace {

using widgets::toImVec4;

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

Window::~Window() { close(); }

bool Window::open() {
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
    return true;
}

void Window::run(const std::atomic<bool>& stop, const std::function<void()>& betweenFrames,
                 const std::function<void()>& draw) {
    if (window == nullptr) {
        return;
    }
    while (!glfwWindowShouldClose(window) && !stop.load()) {
        glfwPollEvents();
        if (betweenFrames) {
            betweenFrames();
        }

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        draw();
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

void Window::bringForward() {
    if (window == nullptr) {
        return;
    }
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE) {
        glfwRestoreWindow(window);
    }
    glfwShowWindow(window);
    glfwFocusWindow(window);
}

void Window::close() {
    if (window == nullptr) {
        return;
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    window = nullptr;
}

}  // namespace rc::app
