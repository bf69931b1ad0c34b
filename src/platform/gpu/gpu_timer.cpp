// The GPU timer: a pool of two timestamp queries and the device's tick length.
#include "platform/gpu/gpu_timer.h"

#include <utility>
#include <vector>

namespace qm::vk {

std::optional<GpuTimer> GpuTimer::create(Context& ctx) {
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device(), &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device(), &families, props.data());
    VkPhysicalDeviceProperties dev{};
    vkGetPhysicalDeviceProperties(ctx.physical_device(), &dev);
    const uint32_t bits = ctx.queue_family() < families ? props[ctx.queue_family()].timestampValidBits : 0;
    if (bits == 0 || dev.limits.timestampPeriod <= 0) return std::nullopt;
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 2;
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vkCreateQueryPool(ctx.device(), &qi, nullptr, &pool) != VK_SUCCESS) return std::nullopt;
    GpuTimer t;
    t.ctx_ = &ctx;
    t.pool_ = pool;
    t.ns_per_tick_ = dev.limits.timestampPeriod;
    t.mask_ = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
    return t;
}

void GpuTimer::swap(GpuTimer& o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(pool_, o.pool_);
    std::swap(ns_per_tick_, o.ns_per_tick_);
    std::swap(mask_, o.mask_);
}

void GpuTimer::reset() {
    if (ctx_ && pool_ != VK_NULL_HANDLE) {
        VkDevice dev = ctx_->device();
        VkQueryPool q = pool_;
        ctx_->defer([dev, q] { vkDestroyQueryPool(dev, q, nullptr); });
    }
    ctx_ = nullptr;
    pool_ = VK_NULL_HANDLE;
}

void GpuTimer::start(Batch& batch) {
    vkCmdResetQueryPool(batch.cmd(), pool_, 0, 2);
    vkCmdWriteTimestamp(batch.cmd(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pool_, 0);
    // A device that runs on the processor takes a timestamp when it next flushes its work:
    // without this barrier the first one would be taken after the first pass had run.
    batch.barrier();
}

void GpuTimer::stop(Batch& batch) {
    vkCmdWriteTimestamp(batch.cmd(), VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool_, 1);
}

std::optional<double> GpuTimer::elapsed_ms(Ticket ticket) {
    if (!ctx_ || !ctx_->done(ticket)) return std::nullopt;
    uint64_t ticks[2] = {0, 0};
    if (vkGetQueryPoolResults(ctx_->device(), pool_, 0, 2, sizeof ticks, ticks, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return std::nullopt;
    return double((ticks[1] - ticks[0]) & mask_) * ns_per_tick_ / 1e6;
}

}  // namespace qm::vk
