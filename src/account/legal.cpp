// Legal documents, agreed.json, the legal fetch and the notices file.
#include "account/legal.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "model/paths.h"
#include "platform/os/files.h"
#include "platform/os/http.h"
#include "platform/os/process.h"

namespace qm {

namespace {

// Reads, compares and saves the user's agreement to the terms and privacy policy, and fetches the
// current documents from the server. JSON text goes through json::parse, a shape check and
// json::bind, and a failure at one of these steps comes back as an error or as nothing, not as
// half-filled documents. The background fetch hands its one result to LegalState over a channel,
// and agreed_matches tells whether the stored versions cover a given set of documents. Writing and
// opening the notices file is independent of this.
bool object_or_absent(const json::Value* v) { return !v || v->object(); }

}  // namespace

bool docs_shape_ok(const json::Value& v) {
    return v.object() && object_or_absent(v.find("terms")) && object_or_absent(v.find("privacy"));
}

Result<Docs> read_docs(std::string_view text) {
    Result<json::Value> v = json::parse(text);
    if (!v) return Err{"struct Docs: " + v.error()};
    if (!docs_shape_ok(*v)) return Err{"struct Docs: not an object"};
    Docs docs;
    Status s = json::bind(*v, docs);
    if (!s) return Err{"struct Docs: " + s.error()};
    return docs;
}

Result<Agreed> read_agreed(std::string_view text) {
    Result<json::Value> v = json::parse(text);
    if (!v) return Err{"struct Agreed: " + v.error()};
    if (!v->object()) return Err{"struct Agreed: not an object"};
    Agreed a;
    Status s = json::bind(*v, a);
    if (!s) return Err{"struct Agreed: " + s.error()};
    return a;
}

std::string agreed_json(const Agreed& agreed) {
    std::string out;
    out.reserve(128);
    out += json::write_pretty(agreed);
    return out;
}

LegalState load_agreed_from(const std::filesystem::path& data_dir) {
    LegalState state;
    // A failed read or parse leaves state.agreed empty, which agreed_matches never accepts, so a
    // damaged file counts as no agreement. The limit of 1 << 20 bytes is 1 MiB.
    Result<std::string> text = files::read_all_limited(data_dir / "agreed.json", 1 << 20);
    if (text) {
        Result<Agreed> a = read_agreed(*text);
        if (a) state.agreed = std::move(*a);
    }
    return state;
}

LegalState load_agreed() { return load_agreed_from(app_data_dir()); }

Status save_agreed_to(const std::filesystem::path& data_dir, const Agreed& agreed) {
    Status made = files::make_dirs(data_dir);
    if (!made) return made;
    // Through a temporary: a full disk must not wipe the agreement and ask for the terms again.
    return files::replace_via_part(data_dir / "agreed.json", agreed_json(agreed));
}

Status save_agreed(const Agreed& agreed) { return save_agreed_to(app_data_dir(), agreed); }

bool agreed_matches(const Agreed& agreed, const Docs& docs) {
    // The empty check is needed because a document may carry no required version, and an empty
    // agreement would then equal it. With version "3" and required "2", an agreement to "2" or "3"
    // passes and one to "1" fails.
    auto covers = [](const std::string& v, const Doc& d) { return !v.empty() && (v == d.version || v == d.required); };
    return covers(agreed.terms, docs.terms) && covers(agreed.privacy, docs.privacy);
}

Agreed agreed_from_docs(const Docs& docs) {
    Agreed a;
    a.terms = docs.terms.version;
    a.privacy = docs.privacy.version;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which would turn into a huge uint64_t, so it
    // is stored as 0.
    a.at = secs.count() > 0 ? static_cast<uint64_t>(secs.count()) : 0;
    return a;
}

Doc clone_doc(const Doc& doc) { return doc; }

LegalResult legal_fetch_result(const std::string& base_url) {
    ApiAnswer answer = api_get(base_url, "/api/legal", std::nullopt);
    if (!answer) return Err{answer.error()};
    if (answer->status == 200) {
        Result<Docs> docs = read_docs(answer->body);
        if (docs) return std::move(*docs);
        return Err{"The server gave an answer this version does not understand. Please update the app."};
    }
    return Err{"The server answered " + std::to_string(answer->status) + ". Please try again later."};
}

void start_legal_fetch(LegalState& state, const std::string& base_url, Repaint repaint) {
    auto [tx, rx] = make_channel<LegalResult>();
    try {
        // The thread owns copies of what it uses and never touches state, so it can be detached
        // and outlive the caller's state.
        std::thread([base_url, tx = std::move(tx), repaint = std::move(repaint)]() mutable {
            try {
                tx.send(legal_fetch_result(base_url));
            } catch (...) {
                // An exception leaving the thread function would end the whole program, so it
                // becomes an ordinary error result.
                tx.send(Err{"The server gave an answer this version does not understand. Please update the app."});
            }
            request_repaint(repaint);
        }).detach();
    } catch (...) {
        // No thread: the receiver reports the channel closed and the gate can try again.
    }
    state.fetch = std::move(rx);
    state.error.clear();
}

std::optional<Docs> fetch_config_docs(const std::string& base_url) {
    ApiAnswer answer = api_get(base_url, "/api/config", std::nullopt);
    if (!answer || answer->status != 200) return std::nullopt;
    Result<json::Value> v = json::parse(answer->body);
    if (!v || !v->object()) return std::nullopt;
    const json::Value* legal = v->find("legal");
    if (!legal || !docs_shape_ok(*legal)) return std::nullopt;
    Config config;
    if (!json::bind(*v, config)) return std::nullopt;
    // agreed_from_docs would copy an empty version into an agreement that agreed_matches can never
    // accept, so such documents count as absent.
    if (config.legal.terms.version.empty() || config.legal.privacy.version.empty()) return std::nullopt;
    return config.legal;
}

std::string crlf_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    std::size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        out.append(text.substr(start, nl - start));
        // The input must have plain LF ends, since an existing CR LF would come out as CR CR LF.
        out += "\r\n";
        start = nl + 1;
    }
    out.append(text.substr(start));
    return out;
}

void open_third_party_notices_in(const std::filesystem::path& data_dir) {
    std::filesystem::path path = data_dir / "THIRD-PARTY-NOTICES.txt";
    std::error_code ec;
    // The error is not looked at here, since without the folder the write below fails and the
    // function returns.
    std::filesystem::create_directories(data_dir, ec);
    if (!files::write_all(path, crlf_text(third_party_notices()))) return;
    if (std::getenv("TESSARY_SHOT")) return;
    process::Command cmd;
    cmd.program = "xdg-open";
    cmd.args = {std::filesystem::absolute(path, ec).string()};
    process::spawn_detached(cmd);
}

void open_third_party_notices() { open_third_party_notices_in(app_data_dir()); }

}  // namespace qm
