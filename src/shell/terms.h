// The terms-of-use gate: when agreement is needed, the legal-documents fetch behind it, agreeing,
// and the terms dialog drawn while the gate holds.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "account/legal.h"
#include "base/result.h"
#include "account/tokens.h"

struct ImFont;

namespace qm {

// The answer names both a terms and a privacy version.
bool info_names_versions(const Info& info);
// Agreement is needed: the named versions are not covered by agreed.json or the answer asks for
// agreement again; with no versions named, agreed.json lacks one of its own.
bool agreement_needed(const Info& info, const Agreed& agreed);

// Takes a fetch's answer when one arrived, and drops held documents that are not the versions
// the answer names (the consent box is cleared with them).
void take_legal_answer(LegalState& st, const Info& info);
// A fetch is due when versions are named, no fetch is running, no documents for those versions
// are held and the last fetch did not fail.
bool legal_fetch_due(const LegalState& st, const Info& info);

// Agreeing to the held documents: agreed.json is written with `save`; the answer's documents
// become the agreed ones and its agree list is emptied. The status text when saving failed.
std::optional<std::string> agree_to_docs(LegalState& st, Info& info, const std::function<Status(const Agreed&)>& save);

struct TermsClicks {
    bool retry = false;
    bool quit = false;
    bool agree = false;
};

// The terms window's body (drawing; needs an ImGui frame). `changed`: the user agreed to earlier
// versions.
void terms_dialog(bool changed, const std::optional<Docs>& docs, bool& consent, uint32_t& tab,
                  const std::string& fetch_error, const std::string& account_error, TermsClicks& clicks,
                  ImFont* heading_font = nullptr);

}  // namespace qm
