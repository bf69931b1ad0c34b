// Drawing of the account badge and the "Buy tokens" window.
#include <imgui.h>

#include <string>

#include "account/client.h"
#include "account/account_windows.h"
#include "account/service.h"
#include "platform/window/ui_layout.h"

namespace qm {

namespace {

// Draws the badge and the window's contents with ImGui from an account taken as const, and hands
// clicks back as return values. The window shows the sign-in prompt while nobody is signed in, and
// otherwise the balance, the prices and a row of pack cards. What the buttons ask for is gathered
// in a BuyWindowResult, and its `ask` is meant for apply_buy_ask once drawing is done. The sign-up
// link is the exception: it opens its page straight from the drawing code.
constexpr ImU32 kAccentU = IM_COL32(255, 190, 92, 255);
constexpr ImU32 kErrorU = IM_COL32(255, 135, 115, 255);

// A heading of the account windows: white, 26 points.
void heading(const char* text) {
    FontScope big(26.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// A turning arc as high as a line of text.
void spinner() {
    const float h = ImGui::GetTextLineHeight();
    ImVec2 p = ImGui::GetCursorScreenPos();
    float r = h * 0.4f;
    ImVec2 c(p.x + r + 1, p.y + h / 2);
    // Start angle in radians: 6 a second is a little under one turn a second. The arc spans 4.5
    // radians, about 258 degrees, so a visible gap turns with it.
    float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, r, t, t + 4.5f, 16);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    // Drawing through the draw list does not move the layout cursor, so this reserves the arc's
    // space for what follows.
    ImGui::Dummy(ImVec2(2 * r + 2, h));
}

// Tests the item submitted last, so it has to come directly after the button it describes.
void hover(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

// `dy` is the distance from the card's top to the middle of the text, not to its upper edge.
// Across, the text is centred: 50 pixels wide on a 170 card, it starts 60 in.
void centred_text(ImDrawList* dl, ImVec2 card_min, float card_w, float dy, float size, ImU32 color, const std::string& t) {
    ImFont* f = ImGui::GetFont();
    ImVec2 ts = f->CalcTextSizeA(size, 10000, 0, t.c_str());
    dl->AddText(f, size, ImVec2(card_min.x + (card_w - ts.x) / 2, card_min.y + dy - ts.y / 2), color, t.c_str());
}

// One pack card; true when clicked.
bool pack_card(const Pack& pack, const Pack& first, bool last, uint32_t photo_cost, int index) {
    // The cards share the label "card", so the index is what keeps their ImGui ids apart.
    ImGui::PushID(index);
    ImVec2 p = ImGui::GetCursorScreenPos();
    const float W = 170, H = 190;
    // The whole card is one button that takes the clicks and the layout space. The rest, the price
    // button included, is only painted over it.
    bool clicked = ImGui::InvisibleButton("card", ImVec2(W, H));
    bool hovered = ImGui::IsItemHovered();
    bool focused = ImGui::IsItemFocused();
    // The last card's price stays lit without hover or focus.
    bool lit = hovered || focused || last;
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + W, p.y + H);
    dl->AddRectFilled(p, q, (hovered || focused) ? IM_COL32(58, 58, 58, 255) : IM_COL32(47, 47, 47, 255), 8.0f);
    if (last)
        dl->AddRect(p, q, kAccentU, 8.0f, 0, 2.0f);
    else
        dl->AddRect(p, q, IM_COL32(80, 80, 80, 255), 8.0f, 0, 1.0f);
    if (last) centred_text(dl, p, W, 18, 12.5f, kAccentU, "Best value");
    centred_text(dl, p, W, 48, 30, IM_COL32_WHITE, std::to_string(pack.tokens));
    centred_text(dl, p, W, 71, 13, IM_COL32(165, 165, 165, 255), "tokens");
    // A pack no better than the first gets no text, and the row at 94 stays blank.
    if (std::optional<std::string> pct = pack_percent_text(pack, first)) centred_text(dl, p, W, 94, 13, kAccentU, *pct);
    centred_text(dl, p, W, 118, 13, IM_COL32(165, 165, 165, 255), std::to_string(pack_photos(pack, photo_cost)) + " photos");
    // The painted price button is 138 by 32 with its middle 157 below the card's top: it runs from
    // 141 to 173 down and from 16 to 154 across.
    ImVec2 bmin(p.x + (W - 138) / 2, p.y + 157 - 16), bmax(bmin.x + 138, bmin.y + 32);
    dl->AddRectFilled(bmin, bmax, lit ? kAccentU : IM_COL32(82, 82, 82, 255), 5.0f);
    std::string price = "US$" + std::to_string(pack.dollars);
    ImFont* f = ImGui::GetFont();
    ImVec2 ts = f->CalcTextSizeA(16, 10000, 0, price.c_str());
    dl->AddText(f, 16, ImVec2(bmin.x + (138 - ts.x) / 2, bmin.y + (32 - ts.y) / 2), lit ? IM_COL32_BLACK : IM_COL32_WHITE,
                price.c_str());
    ImGui::PopID();
    return clicked;
}

// Sets `close` and `ask` of the result.
void sign_in_prompt(const AccountClient& account, BuyWindowResult& res) {
    heading("Sign in");
    // Right-aligns the button: the row's right edge less the label's width and the frame padding
    // on both sides.
    ImGui::SameLine(ImGui::GetContentRegionMax().x - ImGui::CalcTextSize("Close").x - ImGui::GetStyle().FramePadding.x * 2);
    if (ImGui::Button("Close")) res.close = true;
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 716);
    ImGui::TextUnformatted(
        "Making maps takes tokens, and tokens belong to your account. Lighting and exporting photos that already have "
        "maps works without signing in.");
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 10));
    // While the browser sign-in is pending only Cancel is offered. The early return keeps an error
    // text and a second sign-in button off the screen.
    if (account.signing_in) {
        ImGui::AlignTextToFramePadding();
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted("Your browser has opened. Sign in there and click Connect this app.");
        ImGui::Dummy(ImVec2(0, 6));
        if (ImGui::Button("Cancel")) res.ask = BuyAsk::CancelSignIn;
        return;
    }
    if (!account.error.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kErrorU);
        ImGui::TextWrapped("%s", account.error.c_str());
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(0, 4));
    }
    ImGui::PushStyleColor(ImGuiCol_Button, kAccentU);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_BLACK);
    if (ImGui::Button("Sign in with your browser", ImVec2(230, 32))) res.ask = BuyAsk::SignIn;
    ImGui::PopStyleColor(2);
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::TextDisabled("No account yet?");
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, kAccentU);
    // The explicit size limits the clickable area to the text; a zero width would stretch it over
    // the rest of the row.
    if (ImGui::Selectable("Create one on the website", false, 0, ImGui::CalcTextSize("Create one on the website")))
        open_url(account.server + "/signup");
    ImGui::PopStyleColor();
}

}  // namespace

bool account_badge(const AccountClient& account) {
    bool clicked = false;
    if (signed_in(account)) {
        uint32_t t = account.me.tokens;
        // An empty balance is drawn in the accent colour to stand out.
        ImGui::PushStyleColor(ImGuiCol_Text, t == 0 ? kAccentU : IM_COL32(215, 215, 215, 255));
        clicked = ImGui::Button(tokens_text(t).c_str());
        ImGui::PopStyleColor();
        hover("Buy tokens");
    } else {
        ImGui::PushStyleColor(ImGuiCol_Text, kAccentU);
        clicked = ImGui::Button("Sign in");
        ImGui::PopStyleColor();
        hover("Sign in to make maps and buy tokens");
    }
    return clicked;
}

BuyWindowResult buy_window_body(const AccountClient& account, uint32_t balance, uint32_t shortfall,
                                const std::vector<Pack>& packs, uint32_t photo_cost, uint32_t one_map_cost) {
    BuyWindowResult res;
    // Holds the body at least 716 wide in both states, which is four 170 cards with three gaps of
    // 12: 680 + 36.
    ImGui::Dummy(ImVec2(716, 0));
    if (!signed_in(account)) {
        sign_in_prompt(account, res);
        return res;
    }
    heading("Buy tokens");
    std::string have = "You have " + tokens_text(balance);
    float close_w = ImGui::CalcTextSize("Close").x + ImGui::GetStyle().FramePadding.x * 2;
    float have_w = ImGui::CalcTextSize(have.c_str()).x;
    // The balance and the Close button are measured together before either is drawn, so that the
    // pair ends at the right edge.
    ImGui::SameLine(ImGui::GetContentRegionMax().x - close_w - have_w - ImGui::GetStyle().ItemSpacing.x);
    ImGui::TextUnformatted(have.c_str());
    ImGui::SameLine();
    if (ImGui::Button("Close")) res.close = true;
    ImGui::Dummy(ImVec2(0, 2));
    // Zero means nothing is lacking, and the line is left out.
    if (shortfall != 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, kAccentU);
        ImGui::TextUnformatted(shortfall_text(shortfall).c_str());
        ImGui::PopStyleColor();
    }
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 716);
    ImGui::TextUnformatted(maps_price_text(photo_cost, one_map_cost).c_str());
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 10));
    // SameLine takes its gap from this style value, so it has to stay pushed until the last card
    // is placed.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, ImGui::GetStyle().ItemSpacing.y));
    for (std::size_t i = 0; i < packs.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        // The first pack is the rate the others are compared with. Reading packs[0] is fine here
        // because an empty list never enters the loop.
        if (pack_card(packs[i], packs[0], i + 1 == packs.size(), photo_cost, static_cast<int>(i))) res.chosen = packs[i];
    }
    ImGui::PopStyleVar();
    ImGui::Dummy(ImVec2(0, 10));
    if (!account.error.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kErrorU);
        ImGui::TextWrapped("%s", account.error.c_str());
        ImGui::PopStyleColor();
    }
    if (is_pretend_payments(account.me.payments))
        ImGui::TextDisabled("Test version: buying is free, and no payment is made.");
    std::string line = "Paying happens on the website, in your browser. Signed in as " + account.me.email + ".";
    ImGui::TextDisabled("%s", line.c_str());
    ImGui::SameLine();
    // Signing out also asks for the window to close, unlike signing in, which leaves it open to
    // show the progress.
    if (ImGui::Button("Sign out")) {
        res.ask = BuyAsk::SignOut;
        res.close = true;
    }
    return res;
}

}  // namespace qm
