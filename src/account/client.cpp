// The account worker, the key slot and account.bin.
#include "account/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "model/paths.h"
#include "platform/os/files.h"
#include "platform/os/process.h"

namespace qm {

// Keeps the account's talk with the server on a detached worker thread, so the user interface need
// not wait for it. start_account_client joins the two sides with a command channel, an event
// channel and a shared KeySlot, whose lock lets either side read the key at any time. The worker
// first loads the saved key, then takes commands one at a time in order. Signing in gets a thread
// of its own, marked with a generation number that Cancel or a newer attempt moves on.
std::optional<std::string> KeySlot::get() const {
    std::lock_guard<std::mutex> lock(m_);
    return key_;
}

bool KeySlot::has() const {
    std::lock_guard<std::mutex> lock(m_);
    return key_.has_value();
}

void KeySlot::set(std::string key) {
    std::lock_guard<std::mutex> lock(m_);
    key_ = std::move(key);
}

// Reading and emptying happen under one lock, so of two callers only one gets the key.
std::optional<std::string> KeySlot::take() {
    std::lock_guard<std::mutex> lock(m_);
    std::optional<std::string> k = std::move(key_);
    // A moved-from optional still counts as holding a value, so without this has() would go on
    // returning true.
    key_.reset();
    return k;
}

// Compares and clears under one lock, so a key stored by a newer sign-in cannot slip in between
// and be lost.
bool KeySlot::clear_if(const std::string& sent) {
    std::lock_guard<std::mutex> lock(m_);
    if (!key_ || *key_ != sent) return false;
    key_.reset();
    return true;
}

// Returns the new number for the caller to keep as its attempt; numbers handed out earlier no
// longer equal current().
uint32_t SignInGeneration::bump() {
    std::lock_guard<std::mutex> lock(m_);
    return ++value_;
}

uint32_t SignInGeneration::current() const {
    std::lock_guard<std::mutex> lock(m_);
    return value_;
}

AccountEnv system_account_env() { return AccountEnv{app_data_dir(), system_secret_store()}; }

std::string server_answered_text(uint16_t status) {
    return "The server answered " + std::to_string(status) + ". Please try again later.";
}

std::string saved_json(const Saved& saved) { return json::write_compact(saved); }

Result<Saved> read_saved(std::string_view text) {
    Result<json::Value> v = json::parse(text);
    if (!v) return Err{v.error()};
    if (!v->object()) return Err{"The saved account is not an object."};
    Saved s;
    Status st = json::bind(*v, s);
    if (!st) return Err{st.error()};
    return s;
}

// A missing store, an unreadable file, a failed unprotect and bad JSON all give the same answer,
// no key, so the caller simply starts signed out.
std::optional<std::string> load_account_key(const AccountEnv& env, const std::string& server) {
    if (!env.store) return std::nullopt;
    Result<std::string> bytes = files::read_all_limited(env.data_dir / "account.bin", 1 << 20);
    if (!bytes) return std::nullopt;
    std::optional<std::string> plain = env.store->unprotect(*bytes);
    if (!plain) return std::nullopt;
    Result<Saved> saved = read_saved(*plain);
    // A key is used only with the server it was saved for. The texts must match exactly, so even a
    // trailing slash makes them differ.
    if (!saved || saved->server != server) return std::nullopt;
    return saved->key;
}

void save_account_file(const AccountEnv& env, const std::string& server, const std::string& key) {
    std::string text = saved_json(Saved{server, key});
    (void)files::make_dirs(env.data_dir);
    // Without a store, or when protect fails below, the function returns before opening the file,
    // so the key is not written in plain form.
    if (!env.store) return;
    std::optional<std::string> sealed = env.store->protect(text);
    if (!sealed) return;
    std::string path = (env.data_dir / "account.bin").string();
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and 0600 lets only the
    // owner read a newly made file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The mode of open() only counts for a new file; an older one may have been readable by all.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return;
    }
    const char* p = sealed->data();
    std::size_t left = sealed->size();
    // write may take only part of the data, so the pointer and the count move by what it took: 300
    // of 500 bytes leave 200 for the next turn.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void delete_account_file(const AccountEnv& env) {
    std::error_code ec;
    std::filesystem::remove(env.data_dir / "account.bin", ec);
}

namespace {

// Everything the worker thread needs, held by value or shared pointer, so it does not depend on
// the AccountClient staying alive. start_account_client leaves generation to its default, and
// sign_in shares it with each attempt's thread.
struct Worker {
    std::string server;
    std::shared_ptr<KeySlot> key;
    Sender<AccountEvent> events;
    Repaint repaint;
    AccountEnv env;
    std::shared_ptr<SignInGeneration> generation = std::make_shared<SignInGeneration>();

    void send(AccountEvent e) { events.send(std::move(e)); }

    // Asks about the account when there is a key and otherwise only for the public configuration.
    // The copy in sent is kept to the end, so the answer is judged by the key it was asked with,
    // even if the slot changes meanwhile.
    void refresh() {
        std::optional<std::string> sent = key->get();
        ApiAnswer answer = sent ? api_get(server, "/api/me", sent) : api_get(server, "/api/config", std::nullopt);
        if (!answer) {
            send(account_event::Error{answer.error()});
        } else if (answer->status == 200) {
            Result<Info> info = read_info(answer->body);
            if (info)
                send(account_event::Info{std::move(*info)});
            else
                send(account_event::Error{not_understood_text});
        } else if (answer->status == 401 && sent) {
            // Only the key that was refused is signed out; a newer sign-in stays.
            if (!key->clear_if(*sent)) return;
            delete_account_file(env);
            send(account_event::SignedOut{});
            request_repaint(repaint);
            send(account_event::Error{signed_out_text});
        } else {
            send(account_event::Error{server_answered_text(answer->status)});
        }
        request_repaint(repaint);
    }

    // The attempt runs on its own thread so that the worker can go on taking commands; otherwise a
    // Cancel would wait in the queue behind the very attempt it should end.
    void sign_in() {
        // Bumping first makes any earlier attempt outdated before the new one starts.
        uint32_t attempt = generation->bump();
        SignInInputs in{server, generation, attempt, key, events, repaint, env};
        try {
            std::thread(sign_in_thread, std::move(in)).detach();
        } catch (...) {
            send(account_event::Error{"Could not start signing in: no thread could be started."});
            request_repaint(repaint);
        }
    }

    void sign_out() {
        // The key leaves the slot before the request, so signed_in turns false at once and signing
        // out holds even if the server cannot be reached.
        std::optional<std::string> k = key->take();
        if (k) (void)api_post(server, "/api/signout", "{}", k);
        delete_account_file(env);
        send(account_event::SignedOut{});
        request_repaint(repaint);
    }

    // Does nothing without a key. The server's answer is dropped and no event is sent, so the user
    // interface does not learn of a failure.
    void agree(const account_cmd::Agree& a) {
        std::optional<std::string> k = key->get();
        if (!k) return;
        json::Writer w(false);
        w.begin_object();
        w.key("privacy");
        w.string(a.privacy);
        w.key("terms");
        w.string(a.terms);
        w.end_object();
        (void)api_post(server, "/api/agree", w.take(), k);
    }
};

void account_worker(Worker worker, Receiver<AccountCommand> commands) {
    // The saved key is read here, not on the user-interface thread: a locked keyring may ask for
    // its password and take its time. Every command, the first Refresh included, comes after it.
    try {
        if (std::optional<std::string> saved = load_account_key(worker.env, worker.server)) worker.key->set(*saved);
    } catch (...) {
        // An unreadable key leaves the client signed out.
    }
    // The loop, and the thread with it, ends when recv gives no command.
    while (std::optional<AccountCommand> cmd = commands.recv()) {
        try {
            std::visit(
                [&](const auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    // The final else hands every remaining type to agree, so a new kind of command
                    // needs its own branch above it.
                    if constexpr (std::is_same_v<C, account_cmd::Refresh>)
                        worker.refresh();
                    else if constexpr (std::is_same_v<C, account_cmd::SignIn>)
                        worker.sign_in();
                    else if constexpr (std::is_same_v<C, account_cmd::Cancel>)
                        worker.generation->bump();
                    else if constexpr (std::is_same_v<C, account_cmd::SignOut>)
                        worker.sign_out();
                    else
                        worker.agree(c);
                },
                *cmd);
        } catch (...) {
            // A request that throws (out of memory) is dropped; the worker goes on.
        }
    }
}

}  // namespace

AccountClient start_account_client(const std::string& server, Repaint repaint) {
    return start_account_client(server, std::move(repaint), system_account_env());
}

AccountClient start_account_client(const std::string& server, Repaint repaint, AccountEnv env) {
    // By default, writing to a connection the other side has closed would end the whole process
    // with SIGPIPE. This must come before the worker starts using the network.
    process::ignore_sigpipe();
    auto [cmd_tx, cmd_rx] = make_channel<AccountCommand>();
    auto [ev_tx, ev_rx] = make_channel<AccountEvent>();
    auto key = std::make_shared<KeySlot>();
    Worker worker{server, key, ev_tx, repaint, env};
    std::thread(account_worker, std::move(worker), std::move(cmd_rx)).detach();
    AccountClient client;
    client.commands = std::move(cmd_tx);
    client.events = std::move(ev_rx);
    client.server = server;
    client.key = key;
    // Queued here so that the account's first state arrives without the caller asking. Until the
    // worker has read the saved key, signed_in is false for the new client.
    client.commands.send(account_cmd::Refresh{});
    return client;
}

// The first test covers a client that has no slot yet, such as one not made by
// start_account_client.
bool signed_in(const AccountClient& client) { return client.key && client.key->has(); }

void send_agree(const AccountClient& client, const std::string& terms, const std::string& privacy) {
    client.commands.send(account_cmd::Agree{terms, privacy});
}

}  // namespace qm
