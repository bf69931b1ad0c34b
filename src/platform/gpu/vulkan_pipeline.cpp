// Compute pipelines of the Vulkan layer: the descriptor layout from a list of binding kinds,
// the shader module, and deferred destruction.
#include "platform/gpu/vulkan.h"
#include "platform/gpu/vulkan_internal.h"

namespace qm::vk {

using detail::descriptor_type;
using detail::fail;

// The handles have to move together with ctx_, since reset defers their destruction on that
// context. A new member needs a line here, or it would stay behind with the wrong pipeline.
void ComputePipeline::swap(ComputePipeline& o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(name_, o.name_);
    std::swap(kinds_, o.kinds_);
    std::swap(set_layout_, o.set_layout_);
    std::swap(layout_, o.layout_);
    std::swap(pipeline_, o.pipeline_);
}

// Gives up the Vulkan objects without waiting for the GPU, which may still be running work that
// uses them. The context must still exist at this point. A second call does nothing, because ctx_
// is null by then.
void ComputePipeline::reset() {
    if (ctx_ && pipeline_ != VK_NULL_HANDLE) {
        VkDevice dev = ctx_->device_;
        VkPipeline p = pipeline_;
        VkPipelineLayout l = layout_;
        VkDescriptorSetLayout s = set_layout_;
        // The handles are captured by value, not through this, because the members are cleared
        // below and the pipeline object may be gone when the deletion runs.
        ctx_->defer([dev, p, l, s] {
            vkDestroyPipeline(dev, p, nullptr);
            vkDestroyPipelineLayout(dev, l, nullptr);
            vkDestroyDescriptorSetLayout(dev, s, nullptr);
        });
    }
    ctx_ = nullptr;
    pipeline_ = VK_NULL_HANDLE;
    layout_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
}

Result<ComputePipeline> Context::create_compute_pipeline(const std::string& name, std::span<const uint32_t> spirv,
                                                         std::vector<BindingKind> layout) {
    ComputePipeline p;
    // ctx_ is set while pipeline_ is still null, so resetting p after a failure defers nothing.
    // That is why each error path below destroys the layouts it has made by itself.
    p.ctx_ = this;
    p.name_ = name;
    std::vector<VkDescriptorSetLayoutBinding> binds;
    for (uint32_t i = 0; i < layout.size(); ++i) {
        VkDescriptorSetLayoutBinding b{};
        // The binding number is the position in the list, so {uniform, storage} gives a uniform
        // buffer at binding 0 and a storage buffer at binding 1. The shader has to declare its
        // bindings in the same order, all in set 0.
        b.binding = i;
        b.descriptorType = descriptor_type(layout[i]);
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        binds.push_back(b);
    }
    // Moved only after the loop has read it; layout must not be used past this line.
    p.kinds_ = std::move(layout);
    VkDescriptorSetLayoutCreateInfo lci{};
    lci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    lci.bindingCount = static_cast<uint32_t>(binds.size());
    lci.pBindings = binds.data();
    VkResult r = vkCreateDescriptorSetLayout(device_, &lci, nullptr, &p.set_layout_);
    if (r != VK_SUCCESS) {
        p.set_layout_ = VK_NULL_HANDLE;
        return fail(("The layout of " + name + " could not be made").c_str(), r);
    }
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &p.set_layout_;
    r = vkCreatePipelineLayout(device_, &plci, nullptr, &p.layout_);
    if (r != VK_SUCCESS) {
        p.layout_ = VK_NULL_HANDLE;
        // No command can have recorded this layout yet, so it is destroyed at once instead of
        // going through defer.
        vkDestroyDescriptorSetLayout(device_, p.set_layout_, nullptr);
        p.set_layout_ = VK_NULL_HANDLE;
        return fail(("The pipeline layout of " + name + " could not be made").c_str(), r);
    }
    VkShaderModuleCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes while the span counts 32-bit words: 100 words are 400 bytes.
    sci.codeSize = spirv.size() * sizeof(uint32_t);
    sci.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    r = vkCreateShaderModule(device_, &sci, nullptr, &module);
    if (r != VK_SUCCESS) {
        // Hand the layouts to the deletion queue through a pipeline-less reset.
        vkDestroyPipelineLayout(device_, p.layout_, nullptr);
        vkDestroyDescriptorSetLayout(device_, p.set_layout_, nullptr);
        p.layout_ = VK_NULL_HANDLE;
        p.set_layout_ = VK_NULL_HANDLE;
        return fail(("The shader " + name + " could not be loaded").c_str(), r);
    }
    VkComputePipelineCreateInfo cci{};
    cci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cci.stage.module = module;
    // The shader's entry point has to be called main.
    cci.stage.pName = "main";
    cci.layout = p.layout_;
    // Allows dispatches with a base group other than zero (vkCmdDispatchBase), which Vulkan
    // forbids on a pipeline made without this flag.
    cci.flags = VK_PIPELINE_CREATE_DISPATCH_BASE_BIT;
    r = vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cci, nullptr, &p.pipeline_);
    // The module is needed only while the pipeline is being created, so it goes before the result
    // is checked, which covers success and failure alike.
    vkDestroyShaderModule(device_, module, nullptr);
    if (r != VK_SUCCESS) {
        p.pipeline_ = VK_NULL_HANDLE;
        vkDestroyPipelineLayout(device_, p.layout_, nullptr);
        vkDestroyDescriptorSetLayout(device_, p.set_layout_, nullptr);
        p.layout_ = VK_NULL_HANDLE;
        p.set_layout_ = VK_NULL_HANDLE;
        return fail(("The compute pipeline " + name + " could not be made").c_str(), r);
    }
    return p;
}

}  // namespace qm::vk
