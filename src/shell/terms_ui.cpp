// Drawing of the terms dialog shown while the terms gate holds.
#include <imgui.h>

#include <algorithm>

#include "account/service.h"
#include "platform/window/ui_layout.h"
#include "shell/terms.h"

namespace qm {

namespace {

// Draws the body of the terms dialog from the caller's state and reports back through consent, tab
// and TermsClicks; it neither fetches nor saves anything itself. Without documents it shows an
// error with retry and quit buttons, or a spinner while there is no error, and returns early. With
// documents it shows the changes, two tabs, the chosen text in a scroll area and the consent box
// that unlocks the agree button. Only the website and licence links act directly.
constexpr ImU32 kAccentU = IM_COL32(255, 190, 92, 255);
constexpr ImU32 kErrorU = IM_COL32(255, 135, 115, 255);

// Wraps at the position terms_dialog pushed. The "%s" keeps percent signs in document text from
// being read as a format.
void wrapped(const std::string& text) { ImGui::TextWrapped("%s", text.c_str()); }

// Draws on a single line at any size, with the current font standing in for a null one. The draw
// list does not move the layout, so the Dummy reserves the measured size.
void big_text(ImFont* font, float size, ImU32 color, const std::string& text) {
    ImFont* f = font ? font : ImGui::GetFont();
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 ts = f->CalcTextSizeA(size, 10000, 0, text.c_str());
    ImGui::GetWindowDrawList()->AddText(f, size, p, color, text.c_str());
    ImGui::Dummy(ts);
}

void spinner_row(const char* text) {
    static const char* frames[] = {"|", "/", "-", "\\"};
    // Eight steps a second over four glyphs make two turns a second: at 1.3 s, 10 % 4 = 2 picks
    // "-".
    int k = static_cast<int>(ImGui::GetTime() * 8) % 4;
    ImGui::TextUnformatted(frames[k]);
    ImGui::SameLine();
    ImGui::TextUnformatted(text);
}

}  // namespace

// Only the buttons drawn in this frame write to clicks, and the others keep their old values:
// retry, for example, is not touched once documents are held. Pass a fresh TermsClicks each frame.
void terms_dialog(bool changed, const std::optional<Docs>& docs, bool& consent, uint32_t& tab,
                  const std::string& fetch_error, const std::string& account_error, TermsClicks& clicks,
                  ImFont* heading_font) {
    // At least 820, even when the window offers less.
    float width = std::max(820.0f, ImGui::GetContentRegionAvail().x);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    big_text(heading_font, 26, IM_COL32_WHITE, changed ? "Our terms have changed" : "Before you start");
    ImGui::Dummy(ImVec2(0, 6));
    wrapped(changed ? "Please read the new version and say whether you agree. Quillmoor can't be used until you do. "
                      "Your photos, your lights and your tokens stay as they are."
                    : "Please read the Terms of Use and the Privacy Policy and say whether you agree. Quillmoor "
                      "can't be used until you do.");
    ImGui::Dummy(ImVec2(0, 10));
    if (!docs) {
        // The fetch's own error comes first; the account's is shown only when the fetch has none.
        const std::string& err = !fetch_error.empty() ? fetch_error : account_error;
        if (!err.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, kErrorU);
            wrapped(err);
            ImGui::PopStyleColor();
            ImGui::Dummy(ImVec2(0, 6));
            wrapped("Quillmoor needs the internet for this, so it can show you the current terms.");
            ImGui::Dummy(ImVec2(0, 10));
            clicks.retry = ImGui::Button("Try again");
            ImGui::SameLine();
            clicks.quit = ImGui::Button("Quit");
        } else {
            spinner_row("Fetching the terms");
        }
        // The early return needs its own pop to balance the push at the top.
        ImGui::PopTextWrapPos();
        return;
    }
    if (changed) {
        for (const Doc* d : {&docs->terms, &docs->privacy}) {
            if (d->changes.empty()) continue;
            ImGui::PushStyleColor(ImGuiCol_Text, kAccentU);
            wrapped("What changed in the " + d->title + ": " + d->changes);
            ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(0, 6));
    }
    const float row_x = ImGui::GetCursorPosX();
    float tabs_h = 0;
    {
        FontScope tabs(16.0f);
        // Measured while the tab font is active; the smaller version text is centred against it
        // later.
        tabs_h = ImGui::GetTextLineHeight();
        // The part after ## is id only and is not shown. The explicit size keeps the Selectable as
        // wide as its title; by default it would fill the row and leave no room for the second
        // tab.
        if (ImGui::Selectable((docs->terms.title + "##terms_tab").c_str(), tab == 0, 0,
                              ImGui::CalcTextSize(docs->terms.title.c_str())))
            tab = 0;
        ImGui::SameLine();
        if (ImGui::Selectable((docs->privacy.title + "##privacy_tab").c_str(), tab == 1, 0,
                              ImGui::CalcTextSize(docs->privacy.title.c_str())))
            tab = 1;
    }
    // Chosen after the tabs are drawn, so a click switches the text in the same frame.
    const Doc& shown = tab != 0 ? docs->privacy : docs->terms;
    std::string version = "Version " + shown.version;
    const char* link = "Open on the website";
    float right = row_x + width;
    float link_w = ImGui::CalcTextSize(link).x, ver_w = ImGui::CalcTextSize(version.c_str()).x;
    // Right-aligns version and link. With row_x 20, width 820, link 120, version 70 and spacing 8,
    // the version starts at 840 - 120 - 70 - 16 = 634.
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - link_w - ver_w - ImGui::GetStyle().ItemSpacing.x * 2));
    // Centred on the taller tabs.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (tabs_h - ImGui::GetTextLineHeight()) / 2));
    ImGui::TextDisabled("%s", version.c_str());
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, kAccentU);
    if (ImGui::Selectable(link, false, 0, ImGui::CalcTextSize(link))) open_url(shown.url);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 4));

    // Leaves 120 for the consent box and buttons below: 700 available gives 580, while 250 gives
    // the minimum of 160.
    float box_h = std::max(160.0f, ImGui::GetContentRegionAvail().y - 120.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(26, 26, 26, 255));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6.0f);
    // A child without a border ignores this padding unless it has the AlwaysUseWindowPadding flag,
    // as below.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
    // One scroll area per document, so each keeps its own position.
    ImGui::BeginChild(tab != 0 ? "doc_privacy" : "doc_terms", ImVec2(width, box_h), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    {
        FontScope body(15.0f);
        wrapped(shown.text);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 10));
    checkbox(
        "I am 18 or older. I have read and agree to the Terms of Use and the Privacy Policy. I understand that making a "
        "photo's maps sends a reduced-size copy of it to our server and on to an outside AI company that makes them.",
        &consent);
    ImGui::Dummy(ImVec2(0, 8));
    // The checkbox has already run, so ticking it unlocks the button in this same frame. Consent
    // does not change again before the matching EndDisabled.
    if (!consent) ImGui::BeginDisabled();
    ImGui::PushStyleColor(ImGuiCol_Button, kAccentU);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_BLACK);
    {
        FontScope big(16.0f);
        // Measured inside the font scope, so the width fits the larger label.
        clicks.agree = ImGui::Button("Agree and continue", ImVec2(std::max(200.0f, ImGui::CalcTextSize("Agree and continue").x +
                                                                                        ImGui::GetStyle().FramePadding.x * 2),
                                                                     36));
    }
    ImGui::PopStyleColor(2);
    if (!consent) ImGui::EndDisabled();
    ImGui::SameLine();
    // Outside the disabled block: quitting needs no consent.
    clicks.quit = ImGui::Button("I don't agree: quit", ImVec2(0, 36));
    ImGui::SameLine(0, 12);
    ImGui::PushStyleColor(ImGuiCol_Text, kAccentU);
    if (ImGui::Selectable("Licences of the software inside Quillmoor", false, 0,
                          ImGui::CalcTextSize("Licences of the software inside Quillmoor")))
        open_third_party_notices();
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
}

}  // namespace qm
