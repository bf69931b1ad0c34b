// The terms of use and privacy policy: documents, the user's agreement in agreed.json, the
// background fetch for the terms dialog, and the notices file of outside components.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"

namespace qm {

struct Doc {
    std::string version;
    std::string required;  // an agreement to this version also counts
    std::string applies;
    std::string changes;
    std::string title;
    std::string url;
    std::string text;
};

struct Docs {
    Doc terms;
    Doc privacy;
};

// The installer's view of "/api/config".
struct Config {
    Docs legal;
};

struct Agreed {
    std::string terms;
    std::string privacy;
    uint64_t at = 0;  // seconds since 1970
    bool operator==(const Agreed&) const = default;
};

template <class V>
void visit_fields(V& v, Doc& d) {
    v("version", d.version);
    v("required", d.required);
    v("applies", d.applies);
    v("changes", d.changes);
    v("title", d.title);
    v("url", d.url);
    v("text", d.text);
}

template <class V>
void visit_fields(V& v, Docs& d) {
    v("terms", d.terms);
    v("privacy", d.privacy);
}

template <class V>
void visit_fields(V& v, Config& c) {
    v.required("legal", c.legal);
}

template <class V>
void visit_fields(V& v, Agreed& a) {
    v("terms", a.terms);
    v("privacy", a.privacy);
    v("at", a.at);
}

// The one result of a legal fetch: the documents or a sentence for the user.
using LegalResult = Result<Docs>;

struct LegalState {
    std::optional<Receiver<LegalResult>> fetch;
    Agreed agreed;
    std::string error;
    std::optional<Docs> docs;
    uint32_t tab = 0;
    bool consent = false;
};

// True when the value is an object whose documents (if given) are objects.
bool docs_shape_ok(const json::Value& v);

// Strict readers: the records must be JSON objects.
Result<Docs> read_docs(std::string_view text);
Result<Agreed> read_agreed(std::string_view text);
// agreed.json's bytes: two-space indentation, keys terms, privacy, at, no final line break.
std::string agreed_json(const Agreed& agreed);

LegalState load_agreed();
LegalState load_agreed_from(const std::filesystem::path& data_dir);
Status save_agreed(const Agreed& agreed);
Status save_agreed_to(const std::filesystem::path& data_dir, const Agreed& agreed);

bool agreed_matches(const Agreed& agreed, const Docs& docs);
Agreed agreed_from_docs(const Docs& docs);
Doc clone_doc(const Doc& doc);

void start_legal_fetch(LegalState& state, const std::string& base_url, Repaint repaint);
// The answer of "/api/legal" turned into the fetch's result.
LegalResult legal_fetch_result(const std::string& base_url);
std::optional<Docs> fetch_config_docs(const std::string& base_url);

// The notices text of the outside components this build contains (LF line ends).
std::string_view third_party_notices();
// The text with every LF turned into CR LF.
std::string crlf_text(std::string_view text);
void open_third_party_notices();
void open_third_party_notices_in(const std::filesystem::path& data_dir);

}  // namespace qm
