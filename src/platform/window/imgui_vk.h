// Draws ImGui's draw data with Vulkan, and keeps the registry of textures the GUI can draw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "platform/gpu/vulkan.h"
#include "base/result.h"

namespace qm {

// Where one frame of the GUI is drawn: a colour image (a swapchain image or an offscreen image).
struct DrawTarget {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkExtent2D extent{0, 0};
    // Layout the image is left in: PRESENT_SRC_KHR for presenting, TRANSFER_SRC_OPTIMAL for a copy
    // right after drawing, GENERAL for images of the Vulkan layer.
    VkImageLayout final_layout = VK_IMAGE_LAYOUT_GENERAL;
    ImVec4 clear{0, 0, 0, 1};
};

// One pipeline, per-frame vertex and index buffers, and ImTextureID = a registered texture.
// A texture id stays the same across updates; every Vulkan object a frame in flight may still use
// goes through the Vulkan layer's deferred deletion.
class ImGuiRenderer final : public vk::TextureRegistry {
public:
    // target_format is the format of every DrawTarget (the swapchain's, UNORM).
    static Result<std::unique_ptr<ImGuiRenderer>> create(vk::Context& ctx, VkFormat target_format);
    ~ImGuiRenderer() override;
    ImGuiRenderer(const ImGuiRenderer&) = delete;
    ImGuiRenderer& operator=(const ImGuiRenderer&) = delete;

    // Builds io.Fonts into an RGBA texture and gives ImGui its id.
    Status upload_fonts(ImGuiIO& io);

    // Native textures (the lighting renderer's output): caller holds the write lock.
    Result<vk::TextureId> register_texture(VkImageView view) override;
    void unregister_texture(vk::TextureId id) override;

    // Textures made from RGBA8 pixels, 4 bytes a pixel, rows top to bottom (thumbnails,
    // previews). These take the write lock themselves.
    Result<vk::TextureId> upload_rgba(uint32_t width, uint32_t height, std::span<const std::byte> rgba);
    // New pixels (any size) under the same id; the old image lives on until frames using it end.
    Status update_rgba(vk::TextureId id, uint32_t width, uint32_t height, std::span<const std::byte> rgba);
    // Forgets a texture made by upload_rgba (or a registered one) under the write lock.
    void release(vk::TextureId id);

    // Whether an id is known (drawing an unknown id draws nothing).
    bool has_texture(vk::TextureId id);
    std::size_t texture_count();

    // Records the draw data into the batch: one render pass that clears the target and draws.
    // Call submitted() with the batch's ticket once it is submitted.
    Status record(vk::Batch& batch, const ImDrawData* data, const DrawTarget& target);
    void submitted(vk::Ticket ticket);

    VkFormat target_format() const { return format_; }

private:
    struct Entry {
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        vk::Image owned;  // empty for native textures
    };
    struct Set {
        VkDescriptorSet set;
        VkDescriptorPool pool;
    };
    struct FrameBuffers {
        vk::Buffer vertices;
        vk::Buffer indices;
        vk::Ticket ticket;
        bool in_use = false;
    };

    explicit ImGuiRenderer(vk::Context& ctx) : ctx_(ctx) {}
    Status init(VkFormat format);
    Result<Set> make_set(VkImageView view);
    void free_set_later(Set set);
    Result<VkRenderPass> render_pass_for(VkImageLayout final_layout);
    Result<vk::Image> make_rgba_image(uint32_t width, uint32_t height, std::span<const std::byte> rgba);
    Result<vk::TextureId> add_owned(vk::Image image);

    vk::Context& ctx_;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> pools_;
    std::shared_ptr<bool> pools_alive_ = std::make_shared<bool>(true);
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    std::map<VkImageLayout, VkRenderPass> render_passes_;
    std::unordered_map<void*, std::unique_ptr<Entry>> entries_;
    vk::TextureId font_id_ = nullptr;
    std::vector<FrameBuffers> frames_;
    std::optional<std::size_t> recorded_;  // frame slot recorded and not yet submitted
};

}  // namespace qm
