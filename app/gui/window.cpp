// The window's life: native window and GL context, icons, GUI set-up and
// style, the frame loop and teardown.

#include "app/gui/window.hpp"

#include "app/gui/frame_pacing.hpp"
#include "app/gui/image.hpp"
#include "app/gui/view.hpp"
#include "app/gui/widgets.hpp"
#include "app/gui/window_icons.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace rc::app {

namespace {

using widgets::toImVec4;

// The sizes written here are those at 100%. ScaleAllSizes multiplies the style in place, so
// applyScale calls this first; the other way round these sizes would stay unscaled.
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

// Hands GLFW all the sizes that decode and lets it choose the fitting one. An image that comes
// back with no width or height is left out.
void setWindowIcons(GLFWwindow* window) {
    std::vector<RgbaImage> decoded;
    for (std::uint64_t i = 0; i < windowIconPngCount; ++i) {
        RgbaImage image = decodePngRgba(windowIconPngs[i].data, static_cast<std::size_t>(windowIconPngs[i].size));
        if (image.width > 0 && image.height > 0) {
            decoded.push_back(std::move(image));
        }
    }
    // An empty list would tell GLFW to go back to the default icon, so there is nothing to set.
    if (decoded.empty()) {
        return;
    }
    std::vector<GLFWimage> images;
    // A GLFWimage only points at its pixels. `decoded` owns them and has to stay unchanged until
    // glfwSetWindowIcon returns, by which time GLFW has made its own copy.
    for (RgbaImage& image : decoded) {
        images.push_back(GLFWimage{image.width, image.height, image.pixels.data()});
    }
    glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

}  // namespace

// The flag is set before the event is posted, so the loop finds it when the event ends its wait.
// The lock is held across the post: setLive(false) cannot return in the middle of it, and so
// glfwTerminate cannot overtake it.
void FrameWaker::wake() {
    woken.store(true);
    std::lock_guard guard(lock);
    if (live) {
        glfwPostEmptyEvent();
    }
}

// Reads and clears in one step: a wake-up arriving meanwhile is either returned now or kept for
// the next call. Several wake-ups before a take count as one.
bool FrameWaker::take() { return woken.exchange(false); }

void FrameWaker::setLive(bool value) {
    std::lock_guard guard(lock);
    live = value;
}

Window::~Window() { close(); }

// Valid once open has stored `this` as the user pointer. The callbacks are plain function pointers
// that can capture nothing, so they find their Window this way.
Window* Window::of(GLFWwindow* window) { return static_cast<Window*>(glfwGetWindowUserPointer(window)); }

bool Window::open() {
    if (glfwInit() != GLFW_TRUE) {
        return false;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // 880 x 500 at 100%, times the monitor's content scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    window = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        return false;
    }
    // GLFW is initialised from here on, so a wake-up may now post an event. One noted earlier is
    // still in the flag and is taken on the loop's first pass.
    waker.setLive(true);
    setWindowIcons(window);
    // The swap interval and the OpenGL back end below both act on the current context, so this
    // comes before them.
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    // Every event may change what is shown. Set before the GUI's back end,
    // which calls these after its own.
    glfwSetWindowUserPointer(window, this);
    const auto seen = [](GLFWwindow* w) { of(w)->inputSeen = true; };
    glfwSetWindowRefreshCallback(window, seen);
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { of(w)->inputSeen = true; });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { of(w)->inputSeen = true; });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { of(w)->inputSeen = true; });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { of(w)->inputSeen = true; });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { of(w)->inputSeen = true; });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { of(w)->inputSeen = true; });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { of(w)->inputSeen = true; });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { of(w)->inputSeen = true; });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { of(w)->inputSeen = true; });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float) {
        of(w)->scaleChanged = true;
        of(w)->inputSeen = true;
    });

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // no layout file read or written
    // `true` installs the back end's own callbacks, which chain to those set above. Registering
    // ours afterwards would replace them and cut ImGui off from that input.
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");
    float scale = 1;
    glfwGetWindowContentScale(window, &scale, nullptr);
    applyScale(scale);
    return true;
}

// Rebuilds everything that depends on the scale: font atlas, style, background colour and size
// limits. Clearing the atlas destroys its fonts, so a pointer from codeFont() must not be kept
// across a scale change.
void Window::applyScale(float scale) {
    current = layoutFor(scale);
    // The default font drawn at the scaled size stays sharp; a scaled
    // texture of the small one would be blurred.
    ImGuiIO& io = ImGui::GetIO();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts->Clear();
    ImFontConfig font;
    font.SizePixels = current.fontSize;
    // The font added first is the one ImGui uses by default, so the large one has to come second.
    ImFont* defaultFont = io.Fonts->AddFontDefault(&font);
    // The pairing code, read from a phone held at arm's length.
    ImFontConfig big;
    big.SizePixels = current.codeFontSize;
    bigFont = io.Fonts->AddFontDefault(&big);
    // The default font has no em dash, which stands for a figure not measured
    // yet: one is drawn as a bar a character wide, at mid height.
    const int advance = static_cast<int>(std::lround(7.0f * current.scale));
    // At a scale of 1.5 the bar is lround(10.5) = 11 pixels wide and lround(1.5) = 2 thick. The
    // minimum of 1 keeps it visible at scales that would round to 0.
    const int thickness = std::max(1, static_cast<int>(std::lround(current.scale)));
    const int dash = io.Fonts->AddCustomRectFontGlyph(defaultFont, 0x2014, advance, thickness,
                                                      static_cast<float>(advance),
                                                      ImVec2(0.0f, std::round(current.fontSize * 0.5f)));
    // Packing gives the dash's rectangle its place in the atlas, so its position can be read only
    // after this.
    io.Fonts->Build();
    unsigned char* pixels = nullptr;
    int atlasWidth = 0, atlasHeight = 0;
    // ImGui keeps this RGBA buffer, and CreateFontsTexture uploads the same one. The bar therefore
    // has to be painted in between.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlasWidth, &atlasHeight);
    if (const ImFontAtlasCustomRect* rect = io.Fonts->GetCustomRectByIndex(dash); rect && pixels) {
        for (int y = rect->Y; y < rect->Y + rect->Height; ++y) {
            for (int x = rect->X; x < rect->X + rect->Width; ++x) {
                // Four bytes a pixel, row by row: in an atlas 512 wide, x = 10 and y = 2 give (2 *
                // 512 + 10) * 4 = 4136. Opaque white takes on the text colour when drawn.
                std::memset(pixels + (static_cast<std::size_t>(y) * atlasWidth + x) * 4, 0xFF, 4);
            }
        }
    }
    ImGui_ImplOpenGL3_CreateFontsTexture();
    applyStyle();
    ImGuiStyle& style = ImGui::GetStyle();
    style.ScaleAllSizes(current.scale);
    const ImVec4 windowBg = style.Colors[ImGuiCol_WindowBg];
    background = compositeOver({windowBg.x, windowBg.y, windowBg.z, windowBg.w}, kClearColour);
    glfwSetWindowSizeLimits(window, current.minWidth, current.minHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// A framebuffer without width or height counts as minimised too, since there is nothing to draw
// into.
bool Window::minimised() const {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    return glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE || width == 0 || height == 0;
}

// Each pass waits, collects what happened, runs `betweenFrames` and draws if a frame is due.
// `betweenFrames` and `busy` may be empty; `draw` is called unchecked and may not.
void Window::run(const std::atomic<bool>& stop, const std::function<void()>& betweenFrames,
                 const std::function<void()>& draw, const std::function<bool()>& busy) {
    if (window == nullptr) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    // Starting a second in the past makes the first pass see a long gap since the last frame.
    Clock::time_point lastFrame = Clock::now() - std::chrono::seconds(1);
    int framesAfterInput = kFramesAfterInput;
    // Called twice a pass, as the wait and `betweenFrames` can change every figure in it.
    const auto timing = [&] {
        return FrameTiming{minimised(), busy && busy(), framesAfterInput > 0,
                           std::chrono::duration<double>(Clock::now() - lastFrame).count()};
    };
    // Setting `stop` does not end a wait by itself. Whoever sets it must also call
    // FrameWaker::wake, or a minimised window may sleep on.
    while (!glfwWindowShouldClose(window) && !stop.load()) {
        const FrameTiming now = timing();
        const std::optional<double> delay = frameDelay(now);
        if (now.minimised) {
            ++counts.wakesWhileMinimised;
        }
        if (!delay) {
            glfwWaitEvents();  // minimised: only an event or a wake-up
        } else if (*delay > 0) {
            glfwWaitEventsTimeout(*delay);
        } else {
            glfwPollEvents();
        }
        // Taken on its own line so that the flag is cleared even when inputSeen is true; inside
        // the condition, `||` could skip it and leave the wake-up for the next pass.
        const bool woken = waker.take();
        if (std::exchange(inputSeen, false) || woken) {
            framesAfterInput = kFramesAfterInput;
        }
        // A close or stop that came during the wait ends the loop without another frame.
        if (glfwWindowShouldClose(window) || stop.load()) {
            break;
        }
        // The callback only notes the change. The fonts are rebuilt here, outside a frame, and
        // several changes during one wait cost one rebuild.
        if (std::exchange(scaleChanged, false)) {
            float scale = 1;
            glfwGetWindowContentScale(window, &scale, nullptr);
            applyScale(scale);
        }
        if (betweenFrames) {
            betweenFrames();
        }
        // An event can end the wait early, so the delay is worked out again; if time remains, the
        // loop goes back to waiting.
        const std::optional<double> due = frameDelay(timing());
        if (!due || *due > 0) {
            continue;
        }
        drawOneFrame(draw);
        ++counts.frames;
        lastFrame = Clock::now();
        if (framesAfterInput > 0) {
            --framesAfterInput;
        }
    }
}

// The back ends' new-frame calls come before ImGui's because they supply the display size, time
// and input it starts from.
void Window::drawOneFrame(const std::function<void()>& draw) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw();
    ImGui::Render();

    int width = 0;
    int height = 0;
    // The viewport is in pixels, which can differ from the window's size in screen coordinates.
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    // The dashboard draws its window without a background (the costliest
    // blend of a frame in a software renderer): the clear paints it.
    glClearColor(background.r, background.g, background.b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

void Window::bringForward() {
    if (window == nullptr) {
        return;
    }
    // Restored first, because GLFW expects a window to be visible and not iconified when it is
    // given focus.
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE) {
        glfwRestoreWindow(window);
    }
    glfwShowWindow(window);
    glfwFocusWindow(window);
}

// Undoes open in reverse: the back ends need the ImGui context, and the OpenGL one also the GL
// context, so both shut down before these go.
void Window::close() {
    if (window == nullptr) {
        return;
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    // No empty event may be posted to a window system that is going away.
    waker.setLive(false);
    glfwTerminate();
    // Makes a second call, such as the destructor's after an explicit close, return at once.
    window = nullptr;
}

}  // namespace rc::app
