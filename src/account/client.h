// The account client: its worker (refresh, sign-out, agreement), the shared key slot, the saved
// key in account.bin, and browser sign-in with a loopback listener.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "platform/os/http.h"
#include "platform/os/secret_store.h"
#include "base/result.h"
#include "account/tokens.h"

namespace qm {

namespace account_cmd {
struct Refresh {};
struct SignIn {};
struct Cancel {};
struct SignOut {};
struct Agree {
    std::string terms;
    std::string privacy;
};
}  // namespace account_cmd

using AccountCommand =
    std::variant<account_cmd::Refresh, account_cmd::SignIn, account_cmd::Cancel, account_cmd::SignOut, account_cmd::Agree>;

namespace account_event {
struct SignedOut {};
struct Error {
    std::string text;
};
struct Info {
    qm::Info info;
};
}  // namespace account_event

using AccountEvent = std::variant<account_event::SignedOut, account_event::Error, account_event::Info>;

// The account key shared by the shell, the worker and the sign-in threads. Held only for a copy.
class KeySlot {
public:
    explicit KeySlot(std::optional<std::string> key = std::nullopt) : key_(std::move(key)) {}
    std::optional<std::string> get() const;
    bool has() const;
    void set(std::string key);
    std::optional<std::string> take();
    // Empties the slot only while it still holds `sent`; true when it did.
    bool clear_if(const std::string& sent);

private:
    mutable std::mutex m_;
    std::optional<std::string> key_;
};

// Raised by every SignIn and Cancel; a sign-in attempt whose number is no longer current is stale.
class SignInGeneration {
public:
    uint32_t bump();
    uint32_t current() const;

private:
    mutable std::mutex m_;
    uint32_t value_ = 0;
};

// Where the client keeps account.bin and how it is sealed; tests pass their own.
struct AccountEnv {
    std::filesystem::path data_dir;
    std::shared_ptr<SecretStore> store;
};

AccountEnv system_account_env();

struct AccountClient {
    Sender<AccountCommand> commands;
    Receiver<AccountEvent> events;
    std::string server;
    Info me;
    std::string error;
    std::shared_ptr<KeySlot> key;
    double last_refresh = 0;
    double poll_until = 0;
    bool signing_in = false;
};

AccountClient start_account_client(const std::string& server, Repaint repaint);
AccountClient start_account_client(const std::string& server, Repaint repaint, AccountEnv env);
bool signed_in(const AccountClient& client);
void send_agree(const AccountClient& client, const std::string& terms, const std::string& privacy);

// The saved record inside account.bin.
struct Saved {
    std::string server;
    std::string key;
};

template <class V>
void visit_fields(V& v, Saved& s) {
    v.required("server", s.server);
    v.required("key", s.key);
}

std::string saved_json(const Saved& saved);
Result<Saved> read_saved(std::string_view text);
// The key of account.bin when it opens and was saved for `server`.
std::optional<std::string> load_account_key(const AccountEnv& env, const std::string& server);
void save_account_file(const AccountEnv& env, const std::string& server, const std::string& key);
void delete_account_file(const AccountEnv& env);

inline constexpr const char* not_understood_text = "The server gave an answer this version does not understand.";
inline constexpr const char* signed_out_text = "You were signed out. Please sign in again.";
std::string server_answered_text(uint16_t status);

// ---------------------------------------------------------------------------------------------
// Browser sign-in.

// RFC 7636: the verifier from 32 random bytes and its S256 challenge (URL-safe Base64, no padding).
std::string pkce_verifier(const unsigned char (&random)[32]);
std::string pkce_challenge(std::string_view verifier);
// ASCII letters, digits, "_" and "-" from the start, at most `limit`.
std::string take_code_chars(std::string_view text, std::size_t limit = 200);
// Percent-encoding: ASCII letters, digits, "-", ".", "_" and the characters of also_keep stay.
std::string percent_encode(std::string_view text, std::string_view also_keep = "");
// The host name when it is valid UTF-8, else "This computer"; at most 40 characters.
std::string device_name();
std::string cut_to_chars(std::string_view text, std::size_t count);

inline constexpr const char* sign_in_ok_text = "You are signed in. You can close this tab and go back to the app.";
inline constexpr const char* sign_in_failed_text = "That did not work. Go back to the app and click Sign in again.";
inline constexpr const char* sign_in_slow_text = "Signing in took too long. Please try again.";
inline constexpr const char* balance_unread_text = "Signed in, but the balance could not be read.";
inline constexpr const char* sign_in_refused_text = "Signing in was cancelled in the browser. Please try again.";
// A browser's return whose address carries an "error" parameter: declined or refused.
bool is_refusal(std::string_view request);
// The whole HTTP reply written to the browser.
std::string browser_reply(bool ok);

struct SignInTiming {
    double deadline_seconds = 600;
    int poll_ms = 150;
};

// The key, or a sentence; an empty sentence when the attempt was cancelled or overtaken.
Result<std::string> sign_in_with_browser(const std::string& base_url, const std::shared_ptr<SignInGeneration>& gen,
                                         uint32_t attempt, const std::filesystem::path& data_dir,
                                         SignInTiming timing = {});

struct SignInInputs {
    std::string server;
    std::shared_ptr<SignInGeneration> generation;
    uint32_t attempt = 0;
    std::shared_ptr<KeySlot> key;
    Sender<AccountEvent> events;
    Repaint repaint;
    AccountEnv env;
};

void sign_in_thread(SignInInputs in);

}  // namespace qm
