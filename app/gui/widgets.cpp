/*
 * Wraps ImGui calls into the panels' small widgets, the simpler ones serving the others:
 * labelledRow draws through rowLabel and textColoured, copyButton through smallButton. ImGui keeps
 * colours, wrap positions and IDs on stacks, so a function that pushes one pops it before it
 * returns, and a new widget here has to do the same. Plain text goes through TextUnformatted,
 * which prints a percent sign as it stands.
 */
#include "app/gui/widgets.hpp"

namespace rc::app::widgets {

void textColoured(const Rgba& colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(colour));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

void wrappedText(const char* text) {
    // Zero wraps at the right edge of the window's content; a negative position would turn
    // wrapping off.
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

void rowLabel(const char* label, float valueColumn) {
    textColoured(kLabelGrey, label);
    ImGui::SameLine(valueColumn);
}

void labelledRow(const char* label, float valueColumn, const std::string& value) {
    rowLabel(label, valueColumn);
    ImGui::TextUnformatted(value.c_str());
}

bool button(const char* caption, const ImVec2& size) {
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(kButtonText));
    const bool clicked = ImGui::Button(caption, size);
    ImGui::PopStyleColor();
    return clicked;
}

bool smallButton(const char* caption) {
    ImGui::PushStyleColor(ImGuiCol_Text, toImVec4(kButtonText));
    const bool clicked = ImGui::SmallButton(caption);
    ImGui::PopStyleColor();
    return clicked;
}

namespace {

constexpr const char* kCopyCaption = "Copiar";

}  // namespace

void copyButton(const char* scope, const std::string& text) {
    ImGui::SameLine();
    ImGui::PushID(scope);
    if (smallButton(kCopyCaption)) {
        ImGui::SetClipboardText(text.c_str());
    }
    ImGui::PopID();
}

// Adds up what copyButton puts on the line: the gap SameLine leaves, the caption, and the padding
// on both sides. With a caption 42 wide, padding 4 and spacing 8 that is 42 + 8 + 8 = 58.
float copyButtonWidth() {
    const ImGuiStyle& style = ImGui::GetStyle();
    return ImGui::CalcTextSize(kCopyCaption).x + style.FramePadding.x * 2 + style.ItemSpacing.x;
}

void image(std::uint32_t texture, float width, float height) {
    // ImGui 1.86 carries texture names as void*.
    const auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
    ImGui::Image(id, ImVec2(width, height), ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
}

}  // namespace rc::app::widgets
