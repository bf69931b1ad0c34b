// The GPU state of one photo: its upload within the device's limits, its move and its drop
// (every object handed to the deletion queue, the output textures unregistered once).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "render/renderer.h"

namespace qm {

namespace {
// Creates, fills, moves and drops the GPU state of one photo. begin_upload checks the sizes
// against the device's limits, makes the images and buffers and leaves a write open for the camera
// pixels; the caller fills it, and finish_upload closes it and hands over the PhotoGpu. When a
// step of begin_upload fails, the PhotoGpu's destructor gives back what was already made. The
// destructor and move assignment both release through drop_photo_gpu.
const char* kTooLarge = "This photo is too large for the GPU.";
const char* kDamaged = "The working copy of this photo is damaged.";
}  // namespace

// Drops what this object held, then takes over the other's. The registered flags move with the
// texture ids; left set in the source, they would make its destructor unregister textures that now
// belong here.
PhotoGpu& PhotoGpu::operator=(PhotoGpu&& o) noexcept {
    if (this != &o) {
        drop_photo_gpu(*this);
        out_id = o.out_id;
        st = std::move(o.st);
        slot_buffers = std::move(o.slot_buffers);
        cam = std::move(o.cam);
        out = std::move(o.out);
        geo = std::move(o.geo);
        aux = std::move(o.aux);
        trans = std::move(o.trans);
        back = std::move(o.back);
        fine = std::move(o.fine);
        gain = std::move(o.gain);
        add = std::move(o.add);
        placeholder = std::move(o.placeholder);
        march = std::move(o.march);
        textures = std::move(o.textures);
        last = o.last;
        going = std::move(o.going);
        o.going.reset();
        registered = o.registered;
        o.registered = false;
        o.out_id = nullptr;
        next = std::move(o.next);
        next_id = o.next_id;
        next_registered = o.next_registered;
        o.next_id = nullptr;
        o.next_registered = false;
        shown = o.shown;
        has_picture = o.has_picture;
        asked = o.asked;
        last_view = o.last_view;
        picture_at = o.picture_at;
        exporting = o.exporting;
        o.exporting = false;
    }
    return *this;
}

PhotoGpu::~PhotoGpu() { drop_photo_gpu(*this); }

// The texture ids are unregistered first, under the registry's lock, while the pictures they stand
// for still exist. Flags, ids and keys are cleared with the objects, so a second call finds
// nothing to unregister.
void drop_photo_gpu(PhotoGpu& p) {
    if ((p.registered || p.next_registered) && p.textures) {
        std::unique_lock lock(p.textures->lock());
        if (p.registered) p.textures->unregister_texture(p.out_id);
        if (p.next_registered) p.textures->unregister_texture(p.next_id);
    }
    p.registered = false;
    p.out_id = nullptr;
    p.next_registered = false;
    p.next_id = nullptr;
    p.next.reset();
    p.has_picture = false;
    p.going.reset();
    p.slot_buffers.clear();
    p.st.slots.clear();
    p.st.scene_key.reset();
    p.st.mix_key.reset();
    for (vk::Buffer* b : {&p.geo, &p.aux, &p.trans, &p.back, &p.fine, &p.gain, &p.add, &p.placeholder, &p.march})
        b->reset();
    p.cam.reset();
    p.out.reset();
    p.textures.reset();
}

Result<PhotoUpload> begin_upload(GpuRenderer& r, const WorkingCopy& wc, bool camera) {
    vk::Context& ctx = *r.ctx;
    const vk::Limits& L = ctx.limits();
    auto p = std::make_unique<PhotoGpu>();
    PhotoState& st = p->st;
    st.has_maps = wc.map_w > 0 && wc.map_h > 0 && !wc.maps.empty();
    st.glow = st.has_maps && !wc.glow.empty();
    // Without maps the size falls back to 1 × 1, so the buffer sizes are never computed from a
    // zero side.
    st.map_w = st.has_maps ? wc.map_w : 1;
    st.map_h = st.has_maps ? wc.map_h : 1;
    st.photo_w = wc.cam_w;
    st.photo_h = wc.cam_h;
    // The camera pixels themselves may come apart from the copy (fill_camera checks their size).
    if (st.photo_w == 0 || st.photo_h == 0) return Err{kDamaged};
    // Without the camera pixels the two pictures are one pixel each: nothing reads or shows them.
    const uint32_t pic_w = camera ? st.photo_w : 1, pic_h = camera ? st.photo_h : 1;

    // Everything the device must hold, checked before anything is made.
    const BufferSizes sz = buffer_sizes(st.map_w, st.map_h, st.glow);
    // The range and size limits hold for a single buffer, so the largest of these is compared, not
    // their sum.
    const uint64_t largest = std::max({sz.geo, sz.back, sz.fine});
    if (st.photo_w > L.max_image_2d || st.photo_h > L.max_image_2d || largest > L.max_storage_range ||
        largest > L.max_buffer_size)
        return Err{kTooLarge};
    const uint64_t photo_px = uint64_t(pic_w) * pic_h;
    // 12 bytes a pixel: 8 for the camera picture, the size upload_photo checks, and 4 for the
    // output. A photo of 6000 × 4000 takes 288,000,000 bytes before its buffers are added.
    const uint64_t total = photo_px * 12 + sz.geo + sz.aux + sz.trans + sz.back + sz.fine + sz.gain + sz.add + sz.march;
    if (L.device_memory && total > L.device_memory) return Err{kTooLarge};

    auto cam = ctx.create_image(pic_w, pic_h, vk::camera_format, vk::camera_usage, true);
    if (!cam) return Err{cam.error()};
    p->cam = std::move(*cam);
    auto write = ctx.begin_image_write(p->cam);
    if (!write) return Err{write.error()};
    if (!camera) {
        const std::byte none[8] = {};
        write->fill(none);
    }
    auto out = ctx.create_image(pic_w, pic_h, vk::output_format, vk::output_usage);
    if (!out) return Err{out.error()};
    p->out = std::move(*out);

    // Vulkan allows no buffer of size zero, so march gets 16 bytes even when its computed size is
    // 0.
    struct Want {
        vk::Buffer* b;
        uint64_t size;
    } wants[] = {{&p->geo, sz.geo},   {&p->aux, sz.aux},   {&p->trans, sz.trans},
                 {&p->back, sz.back}, {&p->fine, sz.fine}, {&p->gain, sz.gain},
                 {&p->add, sz.add},   {&p->placeholder, 16}, {&p->march, std::max<uint64_t>(sz.march, 16)}};
    for (auto& w : wants) {
        auto b = ctx.create_buffer(w.size, vk::MemoryKind::device);
        if (!b) return Err{b.error()};
        *w.b = std::move(*b);
    }
    st.to_camera = invert3(wc.meta.cam_to_srgb);
    // sysconf gives -1 on failure; that becomes 0, which sets no bound. 4,194,304 pages of 4096
    // bytes make 16 GiB, of which the lights may hold a quarter, 4 GiB.
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // A device that runs on the processor keeps its buffers in the machine's memory, whatever
    // heap size it reports (lavapipe says 2 GB on every machine).
    st.light_budget = light_budget(pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0,
                                   ctx.runs_on_cpu() ? 0 : L.device_memory);
    st.most_lit = most_lit_lights(L.max_allocations_count);

    // Without a registry, registered stays false, so the drop later has nothing to unregister.
    if (r.textures) {
        std::unique_lock lock(r.textures->lock());
        auto id = r.textures->register_texture(p->out.view());
        if (!id) return Err{id.error()};
        p->out_id = *id;
        p->registered = true;
    }
    p->textures = r.textures;
    p->shown = whole_photo(st.photo_w, st.photo_h);
    return PhotoUpload{std::move(p), std::move(*write), camera};
}

Result<std::unique_ptr<PhotoGpu>> finish_upload(GpuRenderer& r, PhotoUpload&& up) {
    if (!up.photo) return Err{"The photo is not on the graphics card."};
    if (Status s = r.ctx->end_image_write(std::move(up.camera)); !s) return Err{s.error()};
    return std::move(up.photo);
}

Result<std::unique_ptr<PhotoGpu>> upload_photo(GpuRenderer& r, const WorkingCopy& wc, bool camera) {
    // Compared in 64 bits and before any GPU object is made; 6000 × 4000 pixels must come as
    // exactly 192,000,000 bytes.
    if (camera && uint64_t(wc.cam.size()) != uint64_t(wc.cam_w) * wc.cam_h * 8) return Err{kDamaged};
    Result<PhotoUpload> up = begin_upload(r, wc, camera);
    if (!up) return Err{up.error()};
    if (camera) up->camera.fill(std::as_bytes(std::span(wc.cam.data(), wc.cam.size())));
    return finish_upload(r, std::move(*up));
}

// Copies the pixels in pieces on up to four threads and releases each piece of the source once it
// is copied, so the photo need not be held twice in full. On a size mismatch it returns false with
// pixels untouched; on success pixels is left empty.
bool fill_camera(const vk::ImageWrite& w, ByteBuffer& pixels) {
    const auto bytes = std::as_bytes(std::span(pixels.data(), pixels.size()));
    const uint32_t rows = w.rows();
    if (rows == 0 || bytes.size() != w.bytes()) return false;
    const uint64_t row_bytes = w.bytes() / rows;
    // Rows in about 4 MiB: at 48,000 bytes a row that is 87 rows. A row longer than 4 MiB still
    // goes as a piece of one.
    const uint32_t piece = std::max<uint32_t>(1, uint32_t((4u << 20) / std::max<uint64_t>(row_bytes, 1)));
    auto copy = [&](uint32_t first, uint32_t count) {
        for (uint32_t y = first; y < first + count; y += piece) {
            const uint32_t n = std::min(piece, first + count - y);
            w.fill_rows(bytes, y, n);
            big_buffer_release(pixels.data() + y * row_bytes, n * row_bytes);
        }
    };
    // One part for every 64 full rows, from one to four: 100 rows stay on this thread, 129 make
    // two parts. per is rounded up, so those parts hold 65 and 64 rows and none is missed.
    const uint32_t parts = std::min<uint32_t>(4, std::max<uint32_t>(1, rows / 64));
    const uint32_t per = (rows + parts - 1) / parts;
    std::vector<std::thread> helpers;
    for (uint32_t k = 1; k < parts && k * per < rows; ++k) {
        const uint32_t first = k * per, count = std::min(per, rows - first);
        try {
            helpers.emplace_back([&copy, first, count] { copy(first, count); });
        } catch (const std::system_error&) {
            // When no thread can be started, its rows are copied here, so the picture is still
            // complete.
            copy(first, count);
        }
    }
    copy(0, std::min(per, rows));
    // The helpers use copy, and through it pixels, by reference, so they must all end before
    // pixels is emptied and this function returns.
    for (std::thread& t : helpers) t.join();
    pixels = ByteBuffer();
    return true;
}


Result<std::vector<std::byte>> read_back_buffer(GpuRenderer& r, const vk::Buffer& buffer) {
    return r.ctx->read_back(buffer);
}

}  // namespace qm
