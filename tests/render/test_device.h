// The test device (lavapipe) with a renderer, made once per test program, with a texture registry
// that records what it is given.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "render/renderer.h"

namespace qm::fixture {

struct FakeRegistry : vk::TextureRegistry {
    int registered = 0;
    int unregistered = 0;
    std::vector<vk::TextureId> live;
    Result<vk::TextureId> register_texture(VkImageView) override {
        ++registered;
        auto id = reinterpret_cast<vk::TextureId>(uintptr_t(0x1000 + registered));
        live.push_back(id);
        return id;
    }
    void unregister_texture(vk::TextureId id) override {
        ++unregistered;
        std::erase(live, id);
    }
};

struct Gpu {
    std::unique_ptr<vk::Context> ctx;
    std::shared_ptr<FakeRegistry> textures = std::make_shared<FakeRegistry>();
    std::optional<GpuRenderer> r;
};

inline std::unique_ptr<Gpu> make_gpu() {
    auto g = std::make_unique<Gpu>();
    vk::ContextInit init;
    init.validation = true;
    auto c = vk::Context::create(init);
    if (!c) {
        ADD_FAILURE() << c.error();
        return g;
    }
    g->ctx = std::move(*c);
    auto r = create_renderer(*g->ctx, g->textures);
    if (!r) {
        ADD_FAILURE() << r.error();
        return g;
    }
    g->r = std::move(*r);
    return g;
}

inline std::unique_ptr<Gpu>& gpu_slot() {
    static std::unique_ptr<Gpu> g;
    return g;
}

inline Gpu& gpu() {
    auto& g = gpu_slot();
    if (!g) g = make_gpu();
    return *g;
}

// The driver's own exit handlers may run before static destructors, so the device is closed
// while the program still runs.
struct CloseGpu : ::testing::Environment {
    void TearDown() override { gpu_slot().reset(); }
};
inline const auto* const close_gpu = ::testing::AddGlobalTestEnvironment(new CloseGpu);

inline std::unique_ptr<PhotoGpu> upload(const WorkingCopy& wc) {
    auto p = upload_photo(*gpu().r, wc);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? std::move(*p) : nullptr;
}

}  // namespace qm::fixture
