// The terms gate's decisions, apart from drawing.
#include "shell/terms.h"

namespace qm {

bool info_names_versions(const Info& info) {
    return !info.legal.terms.version.empty() && !info.legal.privacy.version.empty();
}

bool agreement_needed(const Info& info, const Agreed& agreed) {
    if (info_names_versions(info)) return !agreed_matches(agreed, info.legal) || !info.agree.empty();
    return agreed.terms.empty() || agreed.privacy.empty();
}

void take_legal_answer(LegalState& st, const Info& info) {
    if (st.fetch) {
        TryRecv<LegalResult> r = st.fetch->try_recv();
        if (r.has_message()) {
            st.fetch.reset();
            if (*r.value)
                st.docs = std::move(*r.value).value();
            else
                st.error = r.value->error();
        } else if (r.closed()) {
            // The fetch ended without an answer: the next frame may start another.
            st.fetch.reset();
        }
    }
    if (st.docs && info_names_versions(info)) {
        if (st.docs->terms.version != info.legal.terms.version ||
            st.docs->privacy.version != info.legal.privacy.version) {
            st.docs.reset();
            st.consent = false;
        }
    }
}

bool legal_fetch_due(const LegalState& st, const Info& info) {
    // Documents already held are those of the named versions (take_legal_answer dropped others),
    // so fetching them again would only repeat the same request every frame.
    return info_names_versions(info) && !st.fetch && !st.docs && st.error.empty();
}

std::optional<std::string> agree_to_docs(LegalState& st, Info& info, const std::function<Status(const Agreed&)>& save) {
    if (!st.docs) return std::nullopt;
    st.agreed = agreed_from_docs(*st.docs);
    std::optional<std::string> status;
    Status saved = save(st.agreed);
    if (!saved) status = "Could not save that you agreed: " + saved.error();
    st.consent = false;
    info.legal.terms = clone_doc(st.docs->terms);
    info.legal.privacy = clone_doc(st.docs->privacy);
    info.agree.clear();
    return status;
}

}  // namespace qm
