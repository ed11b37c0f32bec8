#pragma once
// The small widgets every panel draws with: coloured and wrapped text, section
// headings, labelled rows and lime buttons. Only the dashboard's panels use
// them, inside a GUI frame.

#include "app/gui/view.hpp"

#include <imgui.h>

#include <cstdint>
#include <string>

namespace rc::app::widgets {

inline ImVec4 toImVec4(const Rgba& c) { return {c.r, c.g, c.b, c.a}; }
inline ImVec2 toImVec2(Vec2f v) { return {v.x, v.y}; }
inline ImU32 colourU32(const Rgba& c) { return ImGui::GetColorU32(toImVec4(c)); }

void textColoured(const Rgba& colour, const std::string& text);
void wrappedText(const char* text);
void wrappedTextColoured(const Rgba& colour, const char* text);

// Spacing, the title, a separator line.
void heading(const char* text);

// Label in grey, then the cursor at `valueColumn` on the same line.
void rowLabel(const char* label, float valueColumn);
void labelledRow(const char* label, float valueColumn, const std::string& value);

// Buttons are lime, so their captions are black.
bool button(const char* caption, const ImVec2& size = ImVec2(0, 0));
bool smallButton(const char* caption);

// A small "Copiar" on the same line that puts `text` on the clipboard; its
// own ID scope keeps several of them apart.
void copyButton(const char* scope, const std::string& text);

// The room a copyButton takes on its line, spacing included.
float copyButtonWidth();

// A texture drawn whole, white tint, no border.
void image(std::uint32_t texture, float width, float height);

}  // namespace rc::app::widgets
