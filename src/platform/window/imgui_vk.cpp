// ImGui draw data to Vulkan: one graphics pipeline, per-frame vertex and index buffers, and the
// texture registry behind ImTextureID.
#include "platform/window/imgui_vk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/numeric.h"
#include "platform/gpu/shader_compile.h"

namespace qm {

namespace {

// The push block must match the four floats that record() pushes: scale, then offset. There is no
// vertical flip, because y points down both in ImGui's coordinates and in Vulkan's clip space.
constexpr const char* kVertexShader = R"(#version 450
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;
layout(push_constant) uniform Push { vec2 scale; vec2 offset; } pc;
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;
void main() {
    v_color = in_color;
    v_uv = in_uv;
    gl_Position = vec4(in_pos * pc.scale + pc.offset, 0.0, 1.0);
}
)";

// Colours and textures are already display-encoded: no conversion on the way out.
constexpr const char* kFragmentShader = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = v_color * texture(tex, v_uv);
}
)";

// Each set holds one combined image sampler, so this number serves both as the pool's set limit
// and as its descriptor count.
constexpr uint32_t kSetsPerPool = 1024;

// Builds messages such as "The GUI's sampler could not be made (Vulkan error -2).", so the text
// passed in must not end with a full stop.
Status vk_fail(const char* what, VkResult r) {
    return Err{std::string(what) + " (Vulkan error " + std::to_string(static_cast<int>(r)) + ")."};
}

// The caller owns the module and must destroy it. The SPIR-V words are needed only during the
// create call, so they may go when this returns.
Result<VkShaderModule> make_module(VkDevice dev, const char* source, ShaderStage stage, const char* name) {
    auto spirv = cached_glsl(source, stage, name, shader_cache_dir());
    if (!spirv) return Err{spirv.error()};
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes, while the vector counts 32-bit words.
    ci.codeSize = spirv->size() * sizeof(uint32_t);
    ci.pCode = spirv->data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (VkResult r = vkCreateShaderModule(dev, &ci, nullptr, &m); r != VK_SUCCESS) {
        return Err{"The GUI's shader could not be made."};
    }
    return m;
}

// Buffer size for a need in bytes: 64 KiB, doubled until it fits. 100000 bytes give 131072. The
// spare room lets the geometry vary a little from frame to frame without a new buffer each time.
uint64_t grow(uint64_t need) {
    uint64_t n = 64 * 1024;
    while (n < need) n *= 2;
    return n;
}

}  // namespace

Result<std::unique_ptr<ImGuiRenderer>> ImGuiRenderer::create(vk::Context& ctx, VkFormat target_format) {
    std::unique_ptr<ImGuiRenderer> r(new ImGuiRenderer(ctx));
    // When init() fails halfway, dropping r runs the destructor, which skips handles that are
    // still null. So init() can return early without undoing its earlier steps.
    if (auto s = r->init(target_format); !s) return Err{s.error()};
    return r;
}

Status ImGuiRenderer::init(VkFormat format) {
    format_ = format;
    VkDevice dev = ctx_.device();

    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Limits this wide leave the level of detail practically unclamped, so a registered view that
    // has mip levels can use them.
    si.minLod = -1000;
    si.maxLod = 1000;
    si.maxAnisotropy = 1.0f;
    if (VkResult r = vkCreateSampler(dev, &si, nullptr, &sampler_); r != VK_SUCCESS)
        return vk_fail("The GUI's sampler could not be made", r);

    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &b;
    if (VkResult r = vkCreateDescriptorSetLayout(dev, &li, nullptr, &set_layout_); r != VK_SUCCESS)
        return vk_fail("The GUI's descriptor layout could not be made", r);

    // 16 bytes, the size of the vertex shader's Push block. A change there must be made here and
    // in record() too.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout_;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    if (VkResult r = vkCreatePipelineLayout(dev, &pli, nullptr, &pipeline_layout_); r != VK_SUCCESS)
        return vk_fail("The GUI's pipeline layout could not be made", r);

    // The pipeline needs some render pass to be created against. This one stays in the cache, and
    // record() reuses it for targets that end in the general layout.
    auto rp = render_pass_for(VK_IMAGE_LAYOUT_GENERAL);
    if (!rp) return Err{rp.error()};

    auto vs = make_module(dev, kVertexShader, ShaderStage::vertex, "gui vertex shader");
    if (!vs) return Err{vs.error()};
    auto fs = make_module(dev, kFragmentShader, ShaderStage::fragment, "gui fragment shader");
    if (!fs) {
        // The modules are plain handles that no member owns, so the vertex module must be
        // destroyed by hand on this path.
        vkDestroyShaderModule(dev, *vs, nullptr);
        return Err{fs.error()};
    }

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = *vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = *fs;
    stages[1].pName = "main";

    VkVertexInputBindingDescription vb{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription va[3]{
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(offsetof(ImDrawVert, col))},
    };
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &vb;
    vi.vertexAttributeDescriptionCount = 3;
    vi.pVertexAttributeDescriptions = va;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are given: viewport and scissor are dynamic, so record() must set both
    // before it draws.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // No culling, so the winding of ImGui's triangles does not matter.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // Colours are not premultiplied: the source colour is scaled by its alpha here. The alpha
    // channel has factors of its own so that an opaque target stays opaque: alpha 0.5 over 1 gives
    // 0.5 + 1 * 0.5 = 1.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    // Left at zero, so depth and stencil tests are off. ImGui's draw order alone decides what is
    // on top.
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;

    VkGraphicsPipelineCreateInfo gi{};
    gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = pipeline_layout_;
    gi.renderPass = *rp;  // the others differ only in layouts, so they are compatible
    VkResult r = vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline_);
    // A finished pipeline no longer needs its modules, so they go whether or not the creation
    // worked.
    vkDestroyShaderModule(dev, *vs, nullptr);
    vkDestroyShaderModule(dev, *fs, nullptr);
    if (r != VK_SUCCESS) {
        // Keeps the destructor from destroying a pipeline that was never made.
        pipeline_ = VK_NULL_HANDLE;
        return vk_fail("The GUI's pipeline could not be made", r);
    }
    return ok_status();
}

ImGuiRenderer::~ImGuiRenderer() {
    // Frames in flight may still read what is destroyed below.
    ctx_.wait_idle();
    {
        std::unique_lock lock(this->lock());
        entries_.clear();  // owned images go to the deferred-deletion queue
    }
    frames_.clear();
    // Must come after the entries and frame buffers are dropped, so that what they deferred can be
    // collected, and before the pools go, so that a set freed here still finds its pool.
    ctx_.collect();
    VkDevice dev = ctx_.device();
    for (auto& [layout, rp] : render_passes_) vkDestroyRenderPass(dev, rp, nullptr);
    if (pipeline_) vkDestroyPipeline(dev, pipeline_, nullptr);
    if (pipeline_layout_) vkDestroyPipelineLayout(dev, pipeline_layout_, nullptr);
    *pools_alive_ = false;
    // Destroying a pool frees its sets as well. The flag is already false by now, so a deferred
    // free that runs later leaves them alone.
    for (VkDescriptorPool p : pools_) vkDestroyDescriptorPool(dev, p, nullptr);
    if (set_layout_) vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
    if (sampler_) vkDestroySampler(dev, sampler_, nullptr);
}

// Makes a render pass on first use and caches it by final layout. The format is not part of the
// key, because format_ is set once in init(). The cache owns the passes until the destructor runs,
// so callers must not destroy them.
Result<VkRenderPass> ImGuiRenderer::render_pass_for(VkImageLayout final_layout) {
    if (auto it = render_passes_.find(final_layout); it != render_passes_.end()) return it->second;
    VkAttachmentDescription att{};
    att.format = format_;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    // The whole target is cleared on load, so a frame is always drawn complete and nothing of the
    // previous picture is kept.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;  // cleared anyway
    att.finalLayout = final_layout;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency deps[2]{};
    // Wait for the swapchain image (acquired behind a semaphore at this stage) and for earlier
    // reads of the target.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // The drawn picture is then read by copies (screenshots) or shaders.
    deps[1].srcSubpass = 0;
    // This second dependency makes the colour writes visible to the copy and fragment stages, so a
    // later read of the picture need not add its own barrier for them.
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
    VkRenderPassCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    ci.attachmentCount = 1;
    ci.pAttachments = &att;
    ci.subpassCount = 1;
    ci.pSubpasses = &sub;
    ci.dependencyCount = 2;
    ci.pDependencies = deps;
    VkRenderPass rp = VK_NULL_HANDLE;
    if (VkResult r = vkCreateRenderPass(ctx_.device(), &ci, nullptr, &rp); r != VK_SUCCESS)
        return Err{vk_fail("The GUI's render pass could not be made", r).error()};
    render_passes_[final_layout] = rp;
    return rp;
}

// ---- registry

Result<ImGuiRenderer::Set> ImGuiRenderer::make_set(VkImageView view) {
    VkDevice dev = ctx_.device();
    // The first try uses the newest pool. If that one is full, the second adds a pool and
    // allocates from it. With no pool yet, the first try makes one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (pools_.empty() || attempt == 1) {
            VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSetsPerPool};
            VkDescriptorPoolCreateInfo pi{};
            pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            // Without this flag Vulkan does not allow single sets to be freed, which
            // free_set_later() relies on.
            pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
            pi.maxSets = kSetsPerPool;
            pi.poolSizeCount = 1;
            pi.pPoolSizes = &size;
            VkDescriptorPool pool = VK_NULL_HANDLE;
            if (VkResult r = vkCreateDescriptorPool(dev, &pi, nullptr, &pool); r != VK_SUCCESS)
                return Err{vk_fail("The GUI's descriptor pool could not be made", r).error()};
            pools_.push_back(pool);
        }
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pools_.back();
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout_;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult r = vkAllocateDescriptorSets(dev, &ai, &set);
        // Only a lack of room is worth another try with a new pool. Other errors end the call
        // below.
        if (r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_FRAGMENTED_POOL) continue;
        if (r != VK_SUCCESS) return Err{vk_fail("A texture could not be registered", r).error()};
        // The descriptor promises the general layout, so the image behind each registered view
        // must be in that layout whenever it is drawn.
        VkDescriptorImageInfo ii{sampler_, view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &ii;
        vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);
        // The pool travels with the set because freeing a set needs the pool it came from, and by
        // then a newer pool may be at the back of the list.
        return Set{set, pools_.back()};
    }
    return Err{"A texture could not be registered: no descriptor pool has room."};
}

void ImGuiRenderer::free_set_later(Set s) {
    VkDevice dev = ctx_.device();
    // Once the pools are gone (the renderer was dropped first) their sets went with them.
    ctx_.defer([dev, s, alive = pools_alive_] {
        // The lambda holds the device, the set and the flag but not the renderer, which may no
        // longer exist when this runs.
        if (*alive) vkFreeDescriptorSets(dev, s.pool, 1, &s.set);
    });
}

// Registers a view that stays the caller's: the entry has no owned image, so the view must outlive
// its use in frames. Takes no lock itself, so the caller must hold the registry lock exclusively.
Result<vk::TextureId> ImGuiRenderer::register_texture(VkImageView view) {
    auto set = make_set(view);
    if (!set) return Err{set.error()};
    auto e = std::make_unique<Entry>();
    e->set = set->set;
    e->pool = set->pool;
    // The id is the entry's own heap address. It stays the same when the map reorganises, because
    // the map holds only the pointer. It must be read before e is moved from.
    void* id = e.get();
    entries_.emplace(id, std::move(e));
    return id;
}

// The caller must hold the lock exclusively, as release() does. An unknown id is ignored. The
// entry goes at once, so record() skips draws that still name it, while the descriptor set waits
// for the frames in flight.
void ImGuiRenderer::unregister_texture(vk::TextureId id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    free_set_later(Set{it->second->set, it->second->pool});
    entries_.erase(it);  // an owned image is destroyed through the deferred-deletion queue
}

Result<vk::Image> ImGuiRenderer::make_rgba_image(uint32_t width, uint32_t height, std::span<const std::byte> rgba) {
    if (width == 0 || height == 0) return Err{"An empty picture can't be shown."};
    // Widened to 64 bits first: 65536 by 65536 would wrap to 0 in 32 bits, and an empty span would
    // then pass.
    if (rgba.size() != uint64_t(width) * height * 4) return Err{"The picture's size doesn't match its pixels."};
    auto img = ctx_.create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    if (!img) return Err{img.error()};
    if (auto s = ctx_.write_image(*img, rgba); !s) return Err{s.error()};
    return std::move(*img);
}

// Like register_texture, but the entry also keeps the image alive. The caller holds the lock. If
// no set can be made, the image is dropped with the parameter.
Result<vk::TextureId> ImGuiRenderer::add_owned(vk::Image image) {
    auto set = make_set(image.view());
    if (!set) return Err{set.error()};
    auto e = std::make_unique<Entry>();
    e->set = set->set;
    e->pool = set->pool;
    e->owned = std::move(image);
    void* id = e.get();
    entries_.emplace(id, std::move(e));
    return id;
}

Result<vk::TextureId> ImGuiRenderer::upload_rgba(uint32_t width, uint32_t height, std::span<const std::byte> rgba) {
    // The image is made and filled before the lock is taken, so a slow upload does not hold up a
    // frame being recorded.
    auto img = make_rgba_image(width, height, rgba);
    if (!img) return Err{img.error()};
    std::unique_lock lock(this->lock());
    return add_owned(std::move(*img));
}

// Replaces the picture but keeps the id, so ids that callers or ImGui have stored stay valid. The
// new image and set are both made before the entry is touched, so on failure the old picture goes
// on showing.
Status ImGuiRenderer::update_rgba(vk::TextureId id, uint32_t width, uint32_t height, std::span<const std::byte> rgba) {
    auto img = make_rgba_image(width, height, rgba);
    if (!img) return Err{img.error()};
    std::unique_lock lock(this->lock());
    auto it = entries_.find(id);
    if (it == entries_.end()) return Err{"That picture is no longer shown."};
    // A frame in flight may still sample the old image through the old set: both are replaced,
    // never changed.
    auto set = make_set(img->view());
    if (!set) return Err{set.error()};
    Entry& e = *it->second;
    // The old set must be handed over before the fields below are overwritten, or nothing would be
    // left to free it by.
    free_set_later(Set{e.set, e.pool});
    e.set = set->set;
    e.pool = set->pool;
    e.owned = std::move(*img);
    return ok_status();
}

void ImGuiRenderer::release(vk::TextureId id) {
    std::unique_lock lock(this->lock());
    // The lock is taken here because unregister_texture() takes none. Calling this while already
    // holding the lock would deadlock, as the lock is not recursive.
    unregister_texture(id);
}

bool ImGuiRenderer::has_texture(vk::TextureId id) {
    // A shared lock is enough for reading, so this can run while record() holds its own shared
    // lock.
    std::shared_lock lock(this->lock());
    return entries_.count(id) != 0;
}

std::size_t ImGuiRenderer::texture_count() {
    std::shared_lock lock(this->lock());
    return entries_.size();
}

Status ImGuiRenderer::upload_fonts(ImGuiIO& io) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // ImGui builds the atlas here if that has not happened yet, and keeps the pixels. They are
    // only borrowed for the upload, at 4 bytes per pixel.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    if (!pixels) return Err{"The fonts could not be prepared."};
    const auto bytes = std::as_bytes(std::span(pixels, static_cast<std::size_t>(w) * h * 4));
    // On later calls the atlas is replaced under its old id. If that fails, the old font texture
    // stays registered.
    if (font_id_) {
        if (auto s = update_rgba(font_id_, w, h, bytes); !s) return s;
    } else {
        auto id = upload_rgba(w, h, bytes);
        if (!id) return Err{id.error()};
        font_id_ = *id;
    }
    // ImGui puts this id into its text draw commands, and record() looks it up there like any
    // other texture.
    io.Fonts->SetTexID(font_id_);
    return ok_status();
}

// ---- drawing

Status ImGuiRenderer::record(vk::Batch& batch, const ImDrawData* data, const DrawTarget& target) {
    // recorded_ names the slot that was filled but not yet given a ticket. It is cleared by
    // submitted(). If it is still set here, the slot is free to use again.
    if (recorded_) {
        frames_[*recorded_].in_use = false;  // its batch was never submitted
        recorded_.reset();
    }
    auto rp = render_pass_for(target.final_layout);
    if (!rp) return Err{rp.error()};
    VkDevice dev = ctx_.device();

    VkFramebufferCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = *rp;
    fi.attachmentCount = 1;
    fi.pAttachments = &target.view;
    fi.width = target.extent.width;
    fi.height = target.extent.height;
    fi.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (VkResult r = vkCreateFramebuffer(dev, &fi, nullptr, &fb); r != VK_SUCCESS)
        return vk_fail("The window's picture could not be prepared", r);
    // Queued right after creation, so the framebuffer is also cleaned up when a later step returns
    // an error.
    ctx_.defer([dev, fb] { vkDestroyFramebuffer(dev, fb, nullptr); });

    // A slot whose last frame has finished.
    std::size_t slot = frames_.size();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        // The buffers are written directly by the CPU, so a slot the GPU may still be reading must
        // not be picked. If none is free, one more is added, and the list grows to the number of
        // frames in flight at once.
        if (!frames_[i].in_use || ctx_.done(frames_[i].ticket)) {
            slot = i;
            break;
        }
    }
    if (slot == frames_.size()) frames_.emplace_back();
    FrameBuffers& fr = frames_[slot];

    // Null or empty draw data is allowed: the pass below still runs and clears the target. The
    // size test also protects the divisions by DisplaySize further down.
    const bool has_geometry = data && data->TotalVtxCount > 0 && data->TotalIdxCount > 0 &&
                              data->DisplaySize.x > 0 && data->DisplaySize.y > 0;
    if (has_geometry) {
        const uint64_t vbytes = uint64_t(data->TotalVtxCount) * sizeof(ImDrawVert);
        const uint64_t ibytes = uint64_t(data->TotalIdxCount) * sizeof(ImDrawIdx);
        // Buffers only grow and are kept with their slot. Replacing one is possible here because
        // the slot's last frame has finished.
        if (!fr.vertices || fr.vertices.size() < vbytes) {
            auto b = ctx_.create_buffer(grow(vbytes), vk::MemoryKind::upload, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
            if (!b) return Err{b.error()};
            fr.vertices = std::move(*b);
        }
        if (!fr.indices || fr.indices.size() < ibytes) {
            auto b = ctx_.create_buffer(grow(ibytes), vk::MemoryKind::upload, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
            if (!b) return Err{b.error()};
            fr.indices = std::move(*b);
        }
        auto* vdst = static_cast<ImDrawVert*>(fr.vertices.mapped());
        auto* idst = static_cast<ImDrawIdx*>(fr.indices.mapped());
        // All lists are packed one after the other into the same two buffers. The drawing loop
        // must walk them in the same order, since it finds each list by adding up the sizes.
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            std::memcpy(vdst, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
            std::memcpy(idst, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
            vdst += list->VtxBuffer.Size;
            idst += list->IdxBuffer.Size;
        }
    }
    // The slot is claimed only now, when no step that can fail remains. Its ticket stays blank
    // until submitted() fills it in.
    fr.in_use = true;
    fr.ticket = vk::Ticket{};
    recorded_ = slot;

    VkCommandBuffer cmd = batch.cmd();
    VkClearValue clear{};
    clear.color = {{target.clear.x, target.clear.y, target.clear.z, target.clear.w}};
    VkRenderPassBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    bi.renderPass = *rp;
    bi.framebuffer = fb;
    bi.renderArea = {{0, 0}, target.extent};
    bi.clearValueCount = 1;
    bi.pClearValues = &clear;
    vkCmdBeginRenderPass(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);

    if (has_geometry) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
        VkBuffer vb = fr.vertices.handle();
        VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &zero);
        // ImDrawIdx can be set to 16 or 32 bits when ImGui is built, so the type follows its size.
        vkCmdBindIndexBuffer(cmd, fr.indices.handle(), 0,
                             sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        VkViewport viewport{0, 0, static_cast<float>(target.extent.width), static_cast<float>(target.extent.height),
                            0, 1};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        // Points to clip space: the display rectangle maps onto the whole target.
        const float push[4] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y,
                               -1.0f - data->DisplayPos.x * 2.0f / data->DisplaySize.x,
                               -1.0f - data->DisplayPos.y * 2.0f / data->DisplaySize.y};
        // For a display 800 wide at x = 100, the scale is 0.0025 and the offset -1 - 0.25 = -1.25.
        // So x = 100 lands on -1, the left edge, and x = 900 on 1, the right edge.
        vkCmdPushConstants(cmd, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
        // Target pixels per ImGui unit. On a display scaled by two this is 2, and the clip
        // rectangles, given in ImGui units, need it to become pixels.
        const ImVec2 scale(target.extent.width / data->DisplaySize.x, target.extent.height / data->DisplaySize.y);

        // Held until the last draw is recorded, so no entry can be released or replaced between
        // its lookup and its use. Sets freed afterwards go through the deferred queue.
        std::shared_lock lock(this->lock());
        VkDescriptorSet bound = VK_NULL_HANDLE;
        // Where the current list starts in the shared buffers. If the first list has 100 vertices
        // and 150 indices, the second starts at vertex 100 and index 150.
        int32_t vtx_base = 0;
        uint32_t idx_base = 0;
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            for (const ImDrawCmd& c : list->CmdBuffer) {
                if (c.UserCallback) {
                    // Only the state-reset marker is known; nothing else asks for callbacks.
                    continue;
                }
                // Clip edges are moved to the display's origin, scaled to pixels and held inside
                // the target. Vulkan forbids negative scissor offsets, so the lower limit of 0 is
                // needed.
                const float x0 = std::max((c.ClipRect.x - data->DisplayPos.x) * scale.x, 0.0f);
                const float y0 = std::max((c.ClipRect.y - data->DisplayPos.y) * scale.y, 0.0f);
                const float x1 = std::min((c.ClipRect.z - data->DisplayPos.x) * scale.x, float(target.extent.width));
                const float y1 = std::min((c.ClipRect.w - data->DisplayPos.y) * scale.y, float(target.extent.height));
                // Written so that a NaN clip rectangle is skipped too.
                if (!(x1 > x0) || !(y1 > y0)) continue;
                auto it = entries_.find(c.GetTexID());
                if (it == entries_.end()) continue;  // unregistered after it was drawn
                // Neighbouring commands often share a texture, such as the font atlas, so the set
                // is bound only when it changes.
                if (it->second->set != bound) {
                    bound = it->second->set;
                    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &bound, 0,
                                            nullptr);
                }
                const int32_t sx = saturate_cast<int32_t>(x0), sy = saturate_cast<int32_t>(y0);
                // The far edges are rounded up so that a partly covered pixel is still drawn: an
                // edge at 20.2 becomes 21.
                const int32_t ex = saturate_cast<int32_t>(std::ceil(x1)), ey = saturate_cast<int32_t>(std::ceil(y1));
                // Keeps the differences below positive, as they are converted to unsigned.
                if (ex <= sx || ey <= sy) continue;
                VkRect2D scissor{{sx, sy}, {static_cast<uint32_t>(ex - sx), static_cast<uint32_t>(ey - sy)}};
                vkCmdSetScissor(cmd, 0, 1, &scissor);
                // The command's own offsets count from the start of its list, so the list's base
                // is added to each. The vertex offset is added by the GPU to every index, which
                // lets the indices be copied unchanged.
                vkCmdDrawIndexed(cmd, c.ElemCount, 1, idx_base + c.IdxOffset,
                                 vtx_base + static_cast<int32_t>(c.VtxOffset), 0);
            }
            // Advances even when every command of the list was skipped, because its data was
            // copied all the same.
            vtx_base += list->VtxBuffer.Size;
            idx_base += list->IdxBuffer.Size;
        }
    }
    vkCmdEndRenderPass(cmd);
    return ok_status();
}

// To be called once the batch given to record() is submitted, and before the next record(). From
// then on the ticket tells when the slot's buffers may be written again. Does nothing when no
// recording is waiting.
void ImGuiRenderer::submitted(vk::Ticket ticket) {
    if (!recorded_) return;
    frames_[*recorded_].ticket = ticket;
    recorded_.reset();
}

}  // namespace qm
