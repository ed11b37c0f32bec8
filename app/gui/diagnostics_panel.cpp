// The "Diagnóstico" section: update rate, age of the last message, client
// counts, the link's round trip, longest gap and lost states, eight axis bars
// and the 32 button cells. Bars and cells go straight onto the draw list; an
// empty item of their size keeps the layout moving.

#include "app/gui/dashboard.hpp"
#include "app/gui/widgets.hpp"

#include <imgui.h>

namespace rc::app {

using namespace widgets;

// Rate, message age, axes and buttons go through shownDiagnostics and can be blanked after
// "Aplicar"; client counts and link rows come straight from the live statistics and are not.
void Dashboard::drawDiagnosticsPanel() {
    heading("Diagnóstico");

    const DiagnosticsFigures live{stats->rateHz.load(), stats->lastPacketMs.load(), stats->stateCopy()};
    // Worked out before the reset below, and still right in the frame where a message arrives: a
    // differing time already yields the live figures. Time 5000 at "Aplicar" and 5000 now gives
    // blank figures; 5016 now gives live ones and drops the marker.
    const DiagnosticsFigures shown = shownDiagnostics(live, lastPacketAtApply);
    // With no marker set, value_or compares the live time with itself, so the branch is not taken.
    if (live.lastPacketMs != lastPacketAtApply.value_or(live.lastPacketMs)) {
        lastPacketAtApply.reset();  // a new phone spoke: live figures again
    }
    const float column = layout().valueColumn;
    labelledRow("Taxa de atual.", column, rateText(shown.rateHz));
    // ageText subtracts the two times, so both must come from the same steady clock.
    labelledRow("Último pacote", column, ageText(shown.lastPacketMs, server::steadyMillisNow()));
    // Loaded once, so that the client count and the three link rows below agree within a frame
    // even if a phone leaves meanwhile.
    const int controllers = stats->controllers.load();
    labelledRow("Clientes", column, clientsText(controllers, stats->games.load()));
    const server::LinkFigures link = stats->link();
    for (const StatusRow& row :
         {latencyRow(controllers, link), gapRow(controllers, link), lossRow(controllers, link)}) {
        rowLabel(row.label, column);
        textColoured(row.colour, row.value);
    }

    ImGui::Spacing();
    const server::ControlState& state = shown.state;  // one moment for all axes and buttons

    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 barBackground = ImGui::GetColorU32(ImGuiCol_FrameBg);
    const ImU32 barFill = colourU32(kGreen);
    const ImU32 centreLine = colourU32(kAxisCentreLine);
    for (std::size_t i = 0; i < state.axes.size(); ++i) {
        textColoured(kLabelGrey, axisLabel(i));
        ImGui::SameLine(layout().axisValueColumn);
        ImGui::TextUnformatted(axisValueText(state.axes[i]).c_str());
        ImGui::SameLine(layout().axisBarColumn);

        // Read after SameLine, so it is the bar's top left corner, in the screen coordinates that
        // the draw list expects; the width still available is measured from the same point.
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        const AxisBar bar = axisBarGeometry({origin.x, origin.y}, ImGui::GetContentRegionAvail().x,
                                            ImGui::GetTextLineHeight(), state.axes[i], layout().scale);
        const float rounding = kAxisBarRounding * layout().scale;
        draw->AddRectFilled(toImVec2(bar.background.min), toImVec2(bar.background.max), barBackground, rounding);
        draw->AddRectFilled(toImVec2(bar.fill.min), toImVec2(bar.fill.max), barFill, rounding);
        // Drawn last, so the centre stays visible over the fill.
        draw->AddLine(toImVec2(bar.lineTop), toImVec2(bar.lineBottom), centreLine, 1.0f);
        ImGui::Dummy(toImVec2(bar.size));
    }

    ImGui::Spacing();
    textColoured(kLabelGrey, "Botões ativos");

    const ButtonGrid grid = buttonGridGeometry(ImGui::GetTextLineHeightWithSpacing(), layout().scale);
    // Taken once for all cells: draw list calls don't move the cursor, and buttonCellRect offsets
    // each cell from this one corner.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    for (int j = 0; j < static_cast<int>(state.buttons.size()); ++j) {
        const bool pressed = state.buttons[static_cast<std::size_t>(j)];
        const RectF cell = buttonCellRect(grid, {origin.x, origin.y}, j);
        draw->AddRectFilled(toImVec2(cell.min), toImVec2(cell.max),
                            colourU32(pressed ? kCellPressedFill : kCellReleasedFill), kCellRounding * layout().scale);
        const std::string number = buttonNumberText(j);
        const ImVec2 textSize = ImGui::CalcTextSize(number.c_str());
        draw->AddText(toImVec2(centredTextPosition(cell, {textSize.x, textSize.y})),
                      colourU32(pressed ? kCellPressedNumber : kCellReleasedNumber), number.c_str());
    }
    // Covers the whole grid, including the gap after the last column and row.
    ImGui::Dummy(toImVec2(grid.size));
}

}  // namespace rc::app
