// Batches of the Vulkan layer: compute dispatches with their uniform arenas and descriptor
// sets, barriers, copies and fills.
#include <algorithm>
#include <cstring>

#include "platform/gpu/vulkan.h"
#include "platform/gpu/vulkan_internal.h"

namespace qm::vk {

namespace {

// Records compute work into one command buffer and keeps what that work needs alive until the GPU
// is done with it. A dispatch checks its bindings, copies the uniform bytes into a mapped arena,
// takes a descriptor set from a pool, and records the pipeline, the set and the group counts.
// Arenas and pools are added as they fill up and stay with the batch, because recorded commands
// refer to them; destroying the batch passes them to the context's deferred deletion. A dispatch
// places no barrier, so the caller puts one between passes that depend on each other.
constexpr uint64_t arena_chunk = 64 * 1024;
constexpr uint32_t sets_per_pool = 64;

}  // namespace

using detail::align_up;
using detail::descriptor_type;
using detail::fail;

Batch::Batch(Batch&& o) noexcept { *this = std::move(o); }

// Swapping leaves this batch's former content in `o`, to be released when `o` is destroyed. After
// a move construction the source has a null ctx_, which the destructor takes as nothing to
// release.
Batch& Batch::operator=(Batch&& o) noexcept {
    if (this == &o) return *this;
    std::swap(ctx_, o.ctx_);
    std::swap(cmd_, o.cmd_);
    std::swap(arenas_, o.arenas_);
    std::swap(arena_used_, o.arena_used_);
    std::swap(pools_, o.pools_);
    std::swap(pool_left_, o.pool_left_);
    std::swap(dispatches_, o.dispatches_);
    return *this;
}

Batch::~Batch() {
    if (!ctx_) return;
    Context* c = ctx_;
    --c->open_batches_;
    VkDevice dev = c->device_;
    VkCommandPool pool = c->pool_;
    VkCommandBuffer cb = cmd_;
    std::vector<VkDescriptorPool> pools = std::move(pools_);
    if (cb != VK_NULL_HANDLE) vkEndCommandBuffer(cb);
    // The handles are captured by value because the batch is gone when this runs. Freeing them at
    // once would pull the command buffer and its sets from under a submission still using them.
    c->defer([c, dev, pool, cb, pools] {
        for (VkDescriptorPool p : pools) vkDestroyDescriptorPool(dev, p, nullptr);
        c->live_pools_ -= pools.size();
        if (cb != VK_NULL_HANDLE) {
            vkFreeCommandBuffers(dev, pool, 1, &cb);
            --c->live_commands_;
        }
    });
    arenas_.clear();
}

Status Batch::dispatch(const ComputePipeline& p, std::span<const std::byte> uniform,
                       std::span<const Resource> resources, uint32_t groups_x, uint32_t groups_y,
                       uint32_t first_y) {
    if (!ctx_) return Err{"The GPU batch was already submitted."};
    Context& c = *ctx_;
    const auto& kinds = p.kinds_;
    // With a uniform or record at binding 0, resources[i - 1] belongs to binding i; without one,
    // resources[i] does. Kinds {record, storage, storage_image} therefore take two resources.
    const bool has_uniform = !kinds.empty() && (kinds[0] == BindingKind::uniform || kinds[0] == BindingKind::record);
    const bool as_storage = has_uniform && kinds[0] == BindingKind::record;
    if (resources.size() + (has_uniform ? 1 : 0) != kinds.size())
        return Err{"The pass " + p.name_ + " got the wrong number of bindings."};
    // Vulkan bounds the base plus the count, so first_y is part of the check. The sum is made in
    // 64 bits, or a large first_y could wrap around and pass.
    if (groups_x > c.limits_.max_groups_x || uint64_t(first_y) + groups_y > c.limits_.max_groups_y)
        return Err{"The pass " + p.name_ + " is larger than the GPU can dispatch."};

    VkBuffer ubuf = VK_NULL_HANDLE;
    uint64_t uoff = 0;
    // A descriptor range can't be zero, so an empty uniform still binds 16 bytes. Those past the
    // record read as zero, since a new arena is zero-filled and its space is handed out once.
    uint64_t usize = std::max<uint64_t>(16, uniform.size());
    if (has_uniform) {
        if (usize > (as_storage ? c.limits_.max_storage_range : c.limits_.max_uniform_range))
            return Err{"A uniform record is too large for the GPU."};
        // The record may be bound as either buffer kind, so its offset meets the larger alignment.
        // With both at 256, an 80-byte record at 0 leaves arena_used_ at 80, and the next one
        // starts at 256.
        uint64_t off = align_up(arena_used_, std::max(c.limits_.uniform_align, c.limits_.storage_align));
        // A full arena is kept, as earlier sets point into it; a new one takes over from offset 0.
        // A record larger than arena_chunk gets an arena of its own size.
        if (arenas_.empty() || off + usize > arenas_.back().size()) {
            auto a = c.create_buffer(std::max(arena_chunk, usize), MemoryKind::upload,
                                     VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
            if (!a) return Err{a.error()};
            arenas_.push_back(std::move(*a));
            off = 0;
        }
        std::memcpy(static_cast<std::byte*>(arenas_.back().mapped()) + off, uniform.data(), uniform.size());
        arena_used_ = off + usize;
        ubuf = arenas_.back().handle();
        uoff = off;
    }

    if (pool_left_ == 0) {
        VkDescriptorPoolSize sizes[4] = {
            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sets_per_pool},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, sets_per_pool * 8},
            {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, sets_per_pool},
            {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, sets_per_pool},
        };
        VkDescriptorPoolCreateInfo dpi{};
    dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpi.maxSets = sets_per_pool;
        dpi.poolSizeCount = 4;
        dpi.pPoolSizes = sizes;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkResult r = vkCreateDescriptorPool(c.device_, &dpi, nullptr, &pool);
        if (r != VK_SUCCESS) return fail("A GPU descriptor pool could not be made", r);
        pools_.push_back(pool);
        ++c.live_pools_;
        pool_left_ = sets_per_pool;
    }
    VkDescriptorSetAllocateInfo dai{};
    dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dai.descriptorPool = pools_.back();
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &p.set_layout_;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult r = vkAllocateDescriptorSets(c.device_, &dai, &set);
    if (r != VK_SUCCESS) return fail("A GPU descriptor set could not be made", r);
    --pool_left_;

    // Sized once and not grown afterwards: the writes hold pointers into binfo and iinfo, which
    // must not move before vkUpdateDescriptorSets has read them.
    std::vector<VkWriteDescriptorSet> writes(kinds.size());
    std::vector<VkDescriptorBufferInfo> binfo(kinds.size());
    std::vector<VkDescriptorImageInfo> iinfo(kinds.size());
    for (uint32_t i = 0; i < kinds.size(); ++i) {
        VkWriteDescriptorSet& w = writes[i];
        w = VkWriteDescriptorSet{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = i;
        w.descriptorCount = 1;
        w.descriptorType = descriptor_type(kinds[i]);
        if (i == 0 && has_uniform) {
            binfo[i] = {ubuf, uoff, usize};
            w.pBufferInfo = &binfo[i];
            continue;
        }
        const Resource& res = resources[i - (has_uniform ? 1 : 0)];
        if (kinds[i] == BindingKind::storage || kinds[i] == BindingKind::uniform) {
            const Buffer* const* b = std::get_if<const Buffer*>(&res);
            // Refuses an image given in place of a buffer, a null pointer, and a Buffer that holds
            // nothing.
            if (!b || !*b || !**b) return Err{"The pass " + p.name_ + " needs a buffer at binding " + std::to_string(i) + "."};
            if ((*b)->size() > c.limits_.max_storage_range)
                return Err{"A buffer of the pass " + p.name_ + " is larger than the GPU can bind."};
            binfo[i] = {(*b)->handle(), 0, VK_WHOLE_SIZE};
            w.pBufferInfo = &binfo[i];
        } else {
            const Image* const* im = std::get_if<const Image*>(&res);
            if (!im || !*im || !**im) return Err{"The pass " + p.name_ + " needs an image at binding " + std::to_string(i) + "."};
            iinfo[i] = {VK_NULL_HANDLE, (*im)->view(), VK_IMAGE_LAYOUT_GENERAL};
            w.pImageInfo = &iinfo[i];
        }
    }
    // Commands are recorded from here on, after the last check, so a dispatch that fails leaves
    // the command buffer as it was.
    vkUpdateDescriptorSets(c.device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline_);
    vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout_, 0, 1, &set, 0, nullptr);
    if (groups_x > 0 && groups_y > 0) {
        // Vulkan accepts a non-zero base only for a pipeline created with
        // VK_PIPELINE_CREATE_DISPATCH_BASE; the plain call has no such condition.
        if (first_y == 0)
            vkCmdDispatch(cmd_, groups_x, groups_y, 1);
        else
            vkCmdDispatchBase(cmd_, 0, first_y, 0, groups_x, groups_y, 1);
    }
    ++dispatches_;
    return ok_status();
}

void Batch::barrier() {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                       VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0, nullptr,
                         0, nullptr);
}

void Batch::barrier_to_graphics() {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 1,
                         &mb, 0, nullptr, 0, nullptr);
}

// The access masks stay zero on purpose: writing after a read needs only the order of execution,
// as there are no earlier writes to make visible.
void Batch::barrier_after_graphics() {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                         &mb, 0, nullptr, 0, nullptr);
}

// The size is cut to the smaller buffer: asking for 100 bytes from a buffer of 80 into one of 64
// copies 64.
void Batch::copy_buffer(const Buffer& src, const Buffer& dst, uint64_t size) {
    VkBufferCopy region{0, 0, std::min({size, src.size(), dst.size()})};
    vkCmdCopyBuffer(cmd_, src.handle(), dst.handle(), 1, &region);
}

}  // namespace qm::vk
