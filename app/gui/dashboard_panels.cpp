// What the dashboard draws in each frame. The texts, colours and geometry
// come from view.hpp; this file only issues the GUI calls.

#include "app/gui/application.hpp"
#include "app/gui/dashboard.hpp"
#include "app/lan_addresses.hpp"
#include "app/platform/platform.hpp"

#include <imgui.h>

#include <cstdint>

namespace rc::app {

namespace {

ImVec4 toImVec4(const Rgba& c) { return {c.r, c.g, c.b, c.a}; }

// TextUnformatted draws a percent sign as it stands, where ImGui::Text would read it as a format.
// The colour is popped in the same function, so it does not leak into what is drawn next.
void textColoured(const Rgba& colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(colour));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

void wrappedText(const char* text) {
    // A wrap position of 0 means the right edge of the content area, so the text follows the
    // column's width.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
}

void wrappedTextColoured(const Rgba& colour, const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(colour));
    wrappedText(text);
    ImGui::PopStyleColor();
}

void heading(const char* text) {
    ImGui::Spacing();
    ImGui::TextUnformatted(text);
    ImGui::Separator();
}

// Label in grey, then the cursor at the value column on the same line.
void rowLabel(const char* label) {
    textColoured(kLabelGrey, label);
    // The column is an offset from the window's left edge, not from the end of the label, so
    // values line up whatever the label's length.
    ImGui::SameLine(kValueColumn);
}

void labelledRow(const char* label, const std::string& value) {
    rowLabel(label);
    ImGui::TextUnformatted(value.c_str());
}

// Buttons are lime, so their captions are black.
bool button(const char* caption, const ImVec2& size = ImVec2(0, 0)) {
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(kButtonText));
    const bool clicked = ImGui::Button(caption, size);
    ImGui::PopStyleColor();
    return clicked;
}

// A small button has no vertical padding, so it fits on a line of text without making the row
// taller.
bool smallButton(const char* caption) {
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(kButtonText));
    const bool clicked = ImGui::SmallButton(caption);
    ImGui::PopStyleColor();
    return clicked;
}

void copyButton(const char* scope, const std::string& text) {
    ImGui::SameLine();
    // ImGui derives a button's identity from its caption, and these all read "Copiar". The scope
    // tells them apart, so each call within one window needs a scope of its own.
    ImGui::PushID(scope);
    if (smallButton("Copiar")) {
        ImGui::SetClipboardText(text.c_str());
    }
    ImGui::PopID();
}

// The 32-bit name is widened to pointer size first and then cast. The result is only a number in
// pointer form: texture 7 becomes the pointer value 7, which must not be dereferenced.
ImTextureID textureId(std::uint32_t texture) {
    // ImGui 1.86 carries texture names as void*.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

}  // namespace

std::uint16_t Dashboard::shownPort() const {
    return displayedPort(stats->port.load(), app->readSettings().port);
}

std::string Dashboard::controllerUrl() const {
    // The qualifier is needed: without it the name would find this member function, which takes no
    // arguments, and not the free function.
    return rc::app::controllerUrl(selectedHost(hosts, selectedHostIndex), shownPort());
}

void Dashboard::drawFrame() {
    // A stopped server passes an empty text. This runs ahead of the panels because drawQrPanel
    // decides by the texture it leaves behind.
    updateQrTexture(stats->running.load() ? controllerUrl() : std::string());

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos, ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(viewport->WorkSize, ImGuiCond_Always);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    // The null pointer means no close button. End must follow whatever Begin returns, which is why
    // the result is not tested.
    ImGui::Begin(kWindowTitle, nullptr, flags);

    if (logoTexture != 0) {
        const Vec2f size = logoDrawSize(logoWidth, logoHeight);
        // The corners 0,0 and 1,1 select the whole picture, the white tint leaves its colours
        // unchanged, and the border is fully transparent.
        ImGui::Image(textureId(logoTexture), ImVec2(size.x, size.y), ImVec2(0, 0), ImVec2(1, 1),
                     ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    } else {
        ImGui::TextUnformatted(kWindowTitle);
    }
    ImGui::Separator();

    // Taken below the logo and separator, so the columns share only the height that remains.
    const ImVec2 region = ImGui::GetContentRegionAvail();
    const float leftWidth = leftColumnWidth(region.x, ImGui::GetStyle().ItemSpacing.x);
    ImGui::BeginChild("LeftColumn", ImVec2(leftWidth, region.y), false, 0);
    drawStatusPanel();
    drawControllerPanel();
    drawPortPanel();
    drawGameAddressPanel();
    drawDiagnosticsPanel();
    ImGui::EndChild();

    ImGui::SameLine();
    // A width of 0 takes whatever the left column and the spacing leave over.
    ImGui::BeginChild("RightColumn", ImVec2(0, region.y), false, 0);
    drawQrPanel();
    drawInstructions();
    ImGui::EndChild();

    ImGui::End();
}

void Dashboard::drawStatusRow(const char* label, const Rgba& colour, const std::string& value) {
    rowLabel(label);
    const float r = statusDotRadius(ImGui::GetFontSize());
    // The draw list works in screen coordinates, hence the screen position. The centre lies half a
    // text line down: 8 pixels below the row's top for a line of 16.
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(cursor.x + r, cursor.y + ImGui::GetTextLineHeight() * 0.5f),
                                                r, ImGui::GetColorU32(toImVec4(colour)), 12);
    // Reserves the dot's space in the layout, which the draw list call does not do.
    ImGui::Dummy(ImVec2(r * 2, ImGui::GetTextLineHeight()));
    ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::TextUnformatted(value.c_str());
}

void Dashboard::drawStatusPanel() {
    // One reading serves both the row and the message, so they cannot contradict each other within
    // a frame.
    const bool running = stats->running.load();
    for (const StatusRow& row : {serverStatusRow(running), controllerStatusRow(stats->controllerActive.load()),
                                 gameStatusRow(stats->games.load())}) {
        drawStatusRow(row.label, row.colour, row.value);
    }
    if (!running) {
        ImGui::Spacing();
        wrappedTextColoured(kRed, kServerDownText);
    }
}

void Dashboard::drawControllerPanel() {
    heading("Interface do controle");
    const std::string url = controllerUrl();

    // With a single host there is nothing to choose, so the list is left out.
    if (hosts.size() > 1) {
        rowLabel("Endereço");
        ImGui::SetNextItemWidth(-1.0f);
        const std::string preview = selectedHost(hosts, selectedHostIndex);
        if (ImGui::BeginCombo("##host", preview.c_str())) {
            for (int i = 0; i < static_cast<int>(hosts.size()); ++i) {
                const bool selected = i == selectedHostIndex;
                // The index keeps entries apart even if two hosts have the same text.
                ImGui::PushID(i);
                if (ImGui::Selectable(hosts[static_cast<std::size_t>(i)].c_str(), selected)) {
                    selectedHostIndex = i;
                }
                ImGui::PopID();
                if (selected) {
                    ImGui::SetItemDefaultFocus();
                }
            }
            ImGui::EndCombo();
        }
    }

    labelledRow("Endereço", url);
    copyButton("copy-url", url);

    // The block is closed outside the if, since BeginDisabled and EndDisabled must pair up whether
    // or not the button was clicked.
    ImGui::BeginDisabled(!stats->running.load());
    if (button("Abrir interface", ImVec2(-1.0f, 0.0f))) {
        platform::openInBrowser(url);
    }
    ImGui::EndDisabled();
}

void Dashboard::drawPortPanel() {
    heading("Porta");
    ImGui::SetNextItemWidth(kPortFieldWidth);
    // The clamping keeps the later cast to a 16-bit port from wrapping.
    if (ImGui::InputInt("##port", &portInput, 0, 0, ImGuiInputTextFlags_CharsDecimal)) {
        portInput = clampPort(portInput);
    }

    ImGui::SameLine();
    const std::uint16_t preferred = app->readSettings().port;
    // A disabled button never reports a click, so apply stays false when there is nothing to
    // apply.
    ImGui::BeginDisabled(!applyEnabled(portInput, preferred));
    const bool apply = button("Aplicar");
    ImGui::EndDisabled();
    // The callback may be empty, and calling an empty std::function throws.
    if (apply && onApplyPort) {
        onApplyPort(static_cast<std::uint16_t>(portInput));  // restarts the server, synchronously
        // Rebuilds the host list after the restart and puts the choice back on the first host.
        refreshHosts();
    }

    // Read after a possible apply, so the notice matches the new server.
    const PortNotice notice = portNotice(stats->port.load(), app->readSettings().port);
    wrappedTextColoured(notice.fallback ? kAmber : kLabelGrey, notice.text.c_str());
}

void Dashboard::drawGameAddressPanel() {
    heading("Endereço para o jogo");
    const std::uint16_t port = shownPort();
    const std::string local = localGameAddress(port);
    // The same selected host as in the controller address, so a game and a phone are sent to the
    // same machine address.
    const std::string lan = lanGameAddress(selectedHost(hosts, selectedHostIndex), port);
    labelledRow("Mesma máquina", local);
    copyButton("copy-game-local", local);
    labelledRow("Outro disp.", lan);
    copyButton("copy-game-lan", lan);
    wrappedTextColoured(kLabelGrey, kGameProtocolNote);
}

void Dashboard::drawQrPanel() {
    if (stats->running.load() && qrTexture != 0) {
        const float shift = qrCentringOffset(ImGui::GetContentRegionAvail().x, qrTextureSize);
        // Shifts from the current cursor position, so the column's own padding is kept.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
        const float side = static_cast<float>(qrTextureSize);
        ImGui::Image(textureId(qrTexture), ImVec2(side, side), ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1),
                     ImVec4(0, 0, 0, 0));
        wrappedText(kQrCaption);
    } else {
        textColoured(kLabelGrey, kQrMissing);
    }
}

void Dashboard::drawInstructions() {
    heading("Como usar");
    for (const char* line : kInstructions) {
        // Each instruction wraps on its own and starts on a new line.
        wrappedText(line);
    }
}

}  // namespace rc::app
