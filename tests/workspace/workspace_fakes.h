// A recording stand-in for the workspace's neighbours, and helpers to make prepared photo folders.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "workspace/workspace.h"
#include "platform/os/files.h"
#include "support/temp_dir.h"

namespace qm::testing {

// Lets workspace tests run without a service, a GPU or a browser: the fake ports note what the
// workspace asks for and answer at once from fields a test can set. The helpers write small photo
// folders to disk and build lights and working copies with known values. The fixture ties these
// together, and its show method puts a copy in place directly, because a recorded load never
// completes by itself.
struct FakePorts : WorkspacePorts {
    struct Call {
        std::string what;
        fs::path photo;
        // Filled by map requests alone; the paths, exposure and white below belong to exports.
        // Other calls leave the defaults.
        std::vector<std::string> only;
        fs::path layers, out;
        float exposure = 0;
        std::array<float, 3> white{};
        bool denoise = false;
    };
    // Kept in the order of the calls, so the last entry is the latest request.
    std::vector<Call> calls;
    // While set, both render calls fail with this text.
    std::optional<std::string> render_error;
    // The clock stands still until a test changes it.
    uint64_t ms = 1000;
    fs::path data;
    // Counted here and not added to the call list, so refreshes do not disturb checks on call
    // order.
    int refreshes = 0;
    bool signed_in_now = true;
    bool browser = false;
    int browser_opened = 0;

    static Call call(std::string what, fs::path photo = {}) {
        Call c;
        c.what = std::move(what);
        c.photo = std::move(photo);
        return c;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.what);
        return out;
    }
    void send_prepare(const PhotoPaths& p) override { calls.push_back(call("prepare", p.path)); }
    void send_color(const PhotoPaths& p) override { calls.push_back(call("color", p.path)); }
    // The unnamed string and the last flag are dropped, so tests cannot check them through the
    // record.
    void send_maps(const PhotoPaths& p, std::vector<std::string> only, std::string, bool denoise, bool) override {
        Call c = call("maps", p.path);
        c.only = std::move(only);
        c.denoise = denoise;
        calls.push_back(c);
    }
    void send_export(const PhotoPaths& p, fs::path layers, fs::path out, float exposure,
                     std::array<float, 3> white) override {
        Call c = call("export", p.path);
        c.layers = layers;
        c.out = out;
        c.exposure = exposure;
        c.white = white;
        calls.push_back(c);
    }
    void start_load(const PhotoPaths& p) override { calls.push_back(call("load", p.path)); }
    void start_preview(const PhotoPaths& p) override { calls.push_back(call("preview", p.path)); }
    Result<std::string> render_shown_export(ShownGpu&, const WorkingCopy&, const Edit&) override {
        // Recorded before the error is looked at, so a failed render still shows up in the list.
        calls.push_back(call("render_shown"));
        if (render_error) return Err{*render_error};
        return std::string("LAYERS");
    }
    Result<std::string> render_loaded_export(const WorkingCopy&, const Edit&) override {
        calls.push_back(call("render_loaded"));
        if (render_error) return Err{*render_error};
        return std::string("LAYERS");
    }
    void account_refresh() override { ++refreshes; }
    bool signed_in() override { return signed_in_now; }
    void open_browser() override {
        ++browser_opened;
        // Stays true from here on unless a test resets it.
        browser = true;
    }
    bool browser_shown() override { return browser; }
    void refresh_folder() override { calls.push_back(call("refresh_folder")); }
    void show_in_folder(const fs::path& p) override { calls.push_back(call("show", p)); }
    uint64_t now_ms() override { return ms; }
    fs::path data_dir() override { return data; }
};

// A photo file; prepared puts cam.bin and photo.jpg in its working folder, maps adds maps.bin.
inline fs::path make_photo(const fs::path& folder, const std::string& name, bool prepared = true, bool maps = false) {
    fs::create_directories(folder);
    fs::path p = folder / name;
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a path.
    EXPECT_TRUE(files::write_all(p, "photo"));
    PhotoPaths pp = photo_paths(p);
    if (prepared) {
        fs::create_directories(pp.work);
        EXPECT_TRUE(files::write_all(pp.work / "cam.bin", "x"));
        EXPECT_TRUE(files::write_all(pp.work / "photo.jpg", "x"));
        EXPECT_TRUE(files::write_all(pp.work / "meta.json", "{}"));
    }
    if (maps) {
        EXPECT_TRUE(files::write_all(pp.work / "maps.bin", "x"));
    }
    return p;
}

inline Light light_at(float x, float z, const std::string& name = "Light") {
    Light l = default_light();
    l.x = x;
    l.z = z;
    l.name = name;
    return l;
}

// A working copy with a flat depth map: every map pixel reads as `metres` through a default depth
// Adjust (depth code 1 with a curve from metres to metres).
inline WorkingCopy flat_copy(float metres) {
    WorkingCopy wc;
    wc.meta.fx = 1;
    wc.meta.fy = 1;
    wc.meta.exposure = 1;
    // Both ends of the curve are equal, so the 0.5 stored in the maps does not affect the depth:
    // flat_copy(3) reads 3 metres everywhere.
    wc.meta.depth_curve = {metres, metres};
    wc.map_w = 2;
    wc.map_h = 2;
    // Eight floats for each of the four map pixels, 32 in all.
    wc.maps.assign(2 * 2 * 8, 0.5f);
    return wc;
}

// A workspace with fake ports over a data folder.
struct WorkspaceFixture : ::testing::Test {
    TempDir tmp;
    // Declared before the workspace, which holds a plain pointer to it. Members are destroyed in
    // reverse order, so the ports outlive the workspace and the temporary folder outlives both.
    FakePorts ports;
    Workspace s;
    WorkspaceFixture() {
        ports.data = tmp.path / "data";
        s.ports = &ports;
    }
    // Marks the photo as shown on the GPU with the given copy.
    void show(std::size_t i, WorkingCopy copy = flat_copy(4.0f)) {
        // The index must refer to a photo already opened. The path is what links the shown copy to
        // its entry.
        s.shown = ShownPhoto{s.photos[i].paths.path, std::make_shared<WorkingCopy>(std::move(copy)),
                             std::make_shared<ShownGpu>()};
        // Clears the pending load, so the workspace does not go on waiting for a photo that is
        // already shown.
        s.loading_for_display.reset();
    }
};

}  // namespace qm::testing
