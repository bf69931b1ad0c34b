// The editor's panels on the application object: the editing column and the photo view with the
// renderer, the account's balance and prices, and the window's textures.
#include <imgui.h>

#include "shell/browser_screen.h"
#include "workspace/photos.h"
#include "shell/app.h"
#include "editor/view_ui.h"
#include "editor/side_panel_ui.h"

namespace qm {

namespace {

// Pictures the editor makes (the aim ball) as textures of the window's registry.
struct WindowPictures final : PictureTextures {
    ImGuiRenderer* textures = nullptr;
    std::optional<ImTextureID> upload(uint32_t w, uint32_t h, std::span<const uint8_t> rgba) override {
        if (!textures) return std::nullopt;
        auto id = textures->upload_rgba(w, h, std::as_bytes(rgba));
        if (!id) return std::nullopt;
        return reinterpret_cast<ImTextureID>(*id);
    }
    void update(ImTextureID id, uint32_t w, uint32_t h, std::span<const uint8_t> rgba) override {
        if (textures) (void)textures->update_rgba(reinterpret_cast<vk::TextureId>(id), w, h, std::as_bytes(rgba));
    }
};

struct EditorSide {
    WindowPictures pictures;
    EditorMemory memory;
};

EditorSide& editor_side(AppState& app, Frame& frame) {
    // One per application object, made on first use and dropped with it.
    if (!app.editor_side) {
        auto side = std::make_shared<EditorSide>();
        app.editor_side = side;
    }
    auto* side = static_cast<EditorSide*>(app.editor_side.get());
    side->pictures.textures = &frame.textures();
    side->memory.textures = &side->pictures;
    return *side;
}

}  // namespace

void side_panel(AppState& app, Frame& frame) {
    EditorSide& side = editor_side(app, frame);
    AccountView acc{app.account.me};
    acc.signed_in = signed_in(app.account);
    acc.cost = app.cost_fn();
    acc.has_maps = [&app](std::size_t i) { return app.photos[i].files.maps; };
    acc.has_glow = [&app](std::size_t i) {
        if (app.shown && same_path(app.shown->path, app.photos[i].paths.path)) return !app.shown->copy->glow.empty();
        return app.photos[i].files.glow;
    };
    acc.is_prepared = [&app](std::size_t i) { return app.photos[i].files.prepared; };
    if (PhotoGpu* pg = app.shown_gpu()) acc.scene_distance = pg->st.scene;
    SideRequest request = side_panel_body(app, side.memory, frame.input(), acc);
    apply_side_request(app, request,
                       SideAccount{app.account.me.tokens, app.account.me.free_translucency, acc.signed_in, app.cost_fn()});
}

void photo_view(AppState& app, Frame& frame) {
    PhotoViewDeps deps;
    PhotoGpu* pg = app.shown_gpu();
    if (pg && app.shown) {
        const WorkingCopy& copy = *app.shown->copy;
        deps.width = copy.cam_w;
        deps.height = copy.cam_h;
        // The render step may finish a picture and swap it in: the view reads these after it.
        deps.picture = [pg, &copy](PhotoViewDeps& d) {
            d.texture = reinterpret_cast<ImTextureID>(pg->out_id);
            d.covers = {float(pg->shown.x0) / float(copy.cam_w), float(pg->shown.y0) / float(copy.cam_h),
                        float(pg->shown.x1) / float(copy.cam_w), float(pg->shown.y1) / float(copy.cam_h)};
            d.ready = pg->has_picture;
        };
        deps.picture(deps);
        // On a processor-run device the picture is made at about the size the view shows it.
        if (app.renderer.frame_budget_ms > 0)
            deps.ask_view = [pg](std::array<float, 4> visible, float px_w, float px_h) {
                pg->asked = view_target_for(pg->st.photo_w, pg->st.photo_h, visible, px_w, px_h);
            };
        deps.render = [&app, pg](uint32_t mode) -> Result<bool> {
            // The view keeps its picture while an export runs: the processor is the export's.
            if (app.exporting) return false;
            const Edit* edit = nullptr;
            if (auto at = find_photo(app.photos, app.shown->path)) edit = &app.photos[*at].edit;
            if (!edit) return false;
            Result<bool> more =
                render_step(app.renderer, *pg, *app.shown->copy, *edit, static_cast<ViewMode>(mode), app.clipping);
            if (auto at = find_photo(app.photos, app.shown->path)) app.photos[*at].lights_note = refused_lights_sentence(pg->st);
            return more;
        };
    }
    deps.handles = app.browser ? app.browser->settings().handles : true;
    deps.fonts = &frame.fonts();
    deps.repaint = [&frame] { frame.request_repaint(); };
    photo_view_body(app, frame.input(), deps);
}

}  // namespace qm
