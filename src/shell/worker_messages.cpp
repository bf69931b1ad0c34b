// The shell's reaction to each message of the engine worker, the account worker and the updater.
#include <algorithm>
#include <cstddef>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "workspace/photos.h"
#include "shell/app.h"
#include "workspace/charges.h"
#include "workspace/engine_events.h"
#include "workspace/clipboard.h"
#include "workspace/export_queue.h"

namespace qm {

namespace {

// Camera pixels up to this size are copied on the window's thread (about 2 ms on one core).
constexpr std::size_t kCopyHereBytes = std::size_t(16) << 20;

void on_progress(AppState& app, engine_event::Progress& e) { engine_progress(app, e.photo, std::move(e.text)); }
void on_done(AppState& app, engine_event::Done& e) { engine_done(app, e.photo, std::move(e.text), e.kind); }
void on_failed(AppState& app, engine_event::Failed& e) { engine_failed(app, e.photo, std::move(e.text), e.kind); }

// Handles a finished load according to what load_use says it is for now: shown on screen, passed
// to the export, or dropped as stale. For display it starts an upload, gets the camera pixels
// copied here or on a thread, and leaves the last step to settle_shown_upload.
void on_loaded(AppState& app, engine_event::Loaded& e) {
    if (!e.result) return;
    switch (load_use(app, e.photo)) {
        case LoadUse::Display: {
            std::optional<std::size_t> at = take_display_load(app, e.photo, *e.result);
            // No index means the load is not to be shown after all; returning here leaves the
            // photo on screen untouched.
            if (!at) return;
            PhotoEntry& p = app.photos[*at];
            app.shown.reset();  // the old GPU state goes first, unregistering its texture
            app.shown_upload.reset();  // and one still on its way (its copying ends first)
            Result<PhotoUpload> up = begin_upload(app.renderer, **e.result);
            if (!up) {
                p.message = up.error();
                return;
            }
            // The camera pixels (8 bytes a pixel) are copied on threads of their own while the
            // window goes on drawing, and freed once copied: nothing reads them afterwards.
            auto u = std::make_unique<AppState::ShownUpload>();
            // The path is kept, not the index: the photo list may change while the pixels are
            // copied, and settle_shown_upload looks the entry up again.
            u->path = p.paths.path;
            u->copy = std::move(*e.result).value();
            u->up = std::move(*up);
            // The pixels leave the working copy here, so the copy that ends up in app.shown
            // carries none.
            u->pixels = std::move(u->copy.cam);
            u->copy.cam = ByteBuffer();
            // The thread works through this pointer. Moving the unique_ptr into app.shown_upload
            // later changes the owner, not the object's address, so it stays valid.
            AppState::ShownUpload* raw = u.get();
            Repaint repaint = app.repaint();
            // A small photo's pixels take a few milliseconds: copied here, it shows in this frame.
            const bool small = u->pixels.size() <= kCopyHereBytes;
            // The limit is 16,777,216 bytes, or 2,097,152 pixels at 8 bytes each: 1600 x 1200
            // (15,360,000 bytes) is copied here, 2000 x 1500 (24,000,000) gets a thread.
            if (!small) {
                // std::thread throws system_error when no thread can be started. fill then stays
                // not joinable, and the copy is made below instead.
                try {
                    u->fill = std::thread([raw, repaint] {
                        raw->filled = fill_camera(raw->up.camera, raw->pixels);
                        // Stored after `filled`, with release order: whoever reads done as true
                        // with acquire also sees the result and the copied pixels. The repaint
                        // follows, so the frame it asks for finds the flag set.
                        raw->done.store(true, std::memory_order_release);
                        repaint();
                    });
                } catch (const std::system_error&) {
                }
            }
            if (!u->fill.joinable()) {  // small, or no thread to be had
                u->filled = fill_camera(u->up.camera, u->pixels);
                u->done.store(true);
            }
            app.shown_upload = std::move(u);
            // Finishes at once if the copy was made here; with a thread still copying it returns
            // and a later call completes the work.
            settle_shown_upload(app);
            return;
        }
        case LoadUse::Export:
            export_loaded(app, e.photo, std::move(*e.result));
            return;
        case LoadUse::Stale:
            return;
    }
}

}  // namespace

// Turns a completed pixel copy into the shown photo. Does nothing while no upload is held or its
// copy is still running, so it can be called repeatedly without blocking on the copy.
void settle_shown_upload(AppState& app) {
    if (!app.shown_upload || !app.shown_upload->done.load(std::memory_order_acquire)) return;
    // Taken out of app first, so that each return below leaves no upload pending.
    std::unique_ptr<AppState::ShownUpload> u = std::move(app.shown_upload);
    // done is set before the thread's last call, so the thread may still be in repaint().
    // Destroying a joinable std::thread would end the program.
    if (u->fill.joinable()) u->fill.join();
    std::optional<std::size_t> at = find_photo(app.photos, u->path);
    // The photo left the list during the copy: the upload is dropped with u.
    if (!at) return;
    PhotoEntry& p = app.photos[*at];
    Result<std::unique_ptr<PhotoGpu>> gpu = u->filled ? finish_upload(app.renderer, std::move(u->up))
                                                      : Err{std::string("The working copy of this photo is damaged.")};
    if (!gpu) {
        p.message = gpu.error();
        return;
    }
    // A Color job may have recorded the neutral while the pixels were on their way.
    if (!u->copy.meta.finished && !u->copy.meta.neutral) u->copy.meta.neutral = read_neutral(p.paths);
    auto holder = std::make_shared<ShownPhotoGpu>();
    holder->gpu = std::move(*gpu);
    // Moves the working copy away, so the neutral has to be filled in before this.
    app.shown = ShownPhoto{p.paths.path, std::make_shared<WorkingCopy>(std::move(u->copy)), std::move(holder)};
    // A copy of the lights was asked for before the photo was ready. The flag is cleared first so
    // the request runs once.
    if (app.copy_pending) {
        app.copy_pending = false;
        copy_lights(app);
    }
}

namespace {

// Records the noise even when no picture can be made of the preview; a failed texture upload
// leaves the earlier preview in place.
void on_preview(AppState& app, engine_event::Preview& e) {
    std::optional<std::size_t> at = find_photo(app.photos, e.photo);
    if (!at) return;
    PhotoEntry& p = app.photos[*at];
    p.noise = e.noise;
    ImGuiRenderer* tex = app.gpu_state.textures;
    if (!tex || e.image.width == 0 || e.image.height == 0) return;
    // Four channels are used as they are. Other counts go through the resampler at unchanged width
    // and height, which only brings them to RGBA.
    picture::Image rgba = e.image.channels == 4 ? std::move(e.image) : box_resample_rgba(e.image, e.image.width, e.image.height);
    auto bytes = std::as_bytes(std::span<const uint8_t>(rgba.pixels));
    Result<vk::TextureId> id = tex->upload_rgba(rgba.width, rgba.height, bytes);
    if (!id) return;
    auto img = std::make_shared<PreviewImage>();
    img->textures = tex;
    img->id = *id;
    img->width = rgba.width;
    img->height = rgba.height;
    p.preview = std::move(img);
}

}  // namespace

// Owns the event and visits it by non-const reference, so the handlers can move texts, pixels and
// results out of it.
void handle_engine_event(AppState& app, EngineEvent ev) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, engine_event::Progress>) on_progress(app, e);
            else if constexpr (std::is_same_v<T, engine_event::Done>) on_done(app, e);
            else if constexpr (std::is_same_v<T, engine_event::Failed>) on_failed(app, e);
            else if constexpr (std::is_same_v<T, engine_event::Loaded>) on_loaded(app, e);
            else if constexpr (std::is_same_v<T, engine_event::Preview>) on_preview(app, e);
            else if constexpr (std::is_same_v<T, engine_event::Silent>) engine_silent(app, e.photo, e.seconds);
        },
        ev);
}

// Handles everything queued so far in order of arrival, then returns without waiting; an empty and
// a closed channel end the loop alike.
void take_engine_events(AppState& app) {
    for (;;) {
        TryRecv<EngineEvent> r = app.engine.events.try_recv();
        if (!r.has_message()) return;
        handle_engine_event(app, std::move(*r.value));
    }
}

namespace {

// Hands the engine the current server and key together. Without a key the pair stays empty, and
// storing that clears what the engine held before.
void refresh_credentials(AppState& app) {
    std::optional<ServicePair> pair;
    if (app.account.key) {
        // Key lock first (inside KeySlot::get), then the credentials' lock.
        if (std::optional<std::string> key = app.account.key->get()) pair = ServicePair{app.account.server, *key};
    }
    if (app.engine.credentials) app.engine.credentials->store(std::move(pair));
}

}  // namespace

void handle_account_event(AppState& app, AccountEvent ev) {
    if (std::holds_alternative<account_event::SignedOut>(ev)) {
        app.account.me.email.clear();
        app.account.me.tokens = 0;
        app.reported_tokens = 0;
        // The engine's pair is cleared along with the account, so it does not keep using the key
        // of the account just signed out.
        if (app.engine.credentials) app.engine.credentials->store(std::nullopt);
    } else if (auto* err = std::get_if<account_event::Error>(&ev)) {
        app.account.signing_in = false;
        // An error without text ends the signing in but leaves the message already shown.
        if (!err->text.empty()) app.account.error = err->text;
    } else if (auto* info = std::get_if<account_event::Info>(&ev)) {
        Info& next = info->info;
        // Must run before the lines below overwrite reported_tokens and the account: it compares
        // the former balance and email with the new answer.
        if (auto added = purchase_added(qm::signed_in(app.account), app.now, app.account.poll_until,
                                        app.reported_tokens, app.account.me.email, next.tokens)) {
            app.status = *added;
            app.buy_open = false;
        }
        app.prices->update(next.prices);
        app.reported_tokens = next.tokens;
        // Empties next, so its prices and tokens are read before this.
        app.account.me = std::move(next);
        app.account.signing_in = false;
        app.account.error.clear();
        refresh_credentials(app);
    }
}

void take_account_events(AppState& app) {
    for (;;) {
        TryRecv<AccountEvent> r = app.account.events.try_recv();
        if (!r.has_message()) return;
        handle_account_event(app, std::move(*r.value));
    }
}

// Takes at most one notice a call and keeps the channel, so a later notice replaces the earlier
// one.
void take_update_notice(AppState& app) {
    if (!app.update_rx) return;
    TryRecv<UpdateNotice> r = app.update_rx->try_recv();
    if (r.has_message()) app.update_notice = std::move(*r.value);
}

}  // namespace qm
