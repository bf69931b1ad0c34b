// Two GPU timestamps around work recorded in one batch: what the GPU itself spent on it, apart
// from how late the program saw the fence.
#pragma once
#include <optional>

#include "platform/gpu/vulkan.h"

namespace qm::vk {

// Move-only; dropping it hands its query pool to the deferred-deletion queue.
class GpuTimer {
public:
    // None when the queue cannot write timestamps (or the pool cannot be made).
    static std::optional<GpuTimer> create(Context& ctx);

    GpuTimer(GpuTimer&& o) noexcept { swap(o); }
    GpuTimer& operator=(GpuTimer&& o) noexcept {
        if (this != &o) {
            reset();
            swap(o);
        }
        return *this;
    }
    GpuTimer(const GpuTimer&) = delete;
    GpuTimer& operator=(const GpuTimer&) = delete;
    ~GpuTimer() { reset(); }

    // Records the first timestamp at the batch's current point (forgetting an earlier reading),
    // then a barrier, so the work recorded after it is what gets timed.
    void start(Batch& batch);
    // Records the second timestamp once the work recorded so far has run.
    void stop(Batch& batch);
    // Milliseconds between start and stop, once the submission of `ticket` (the batch that
    // recorded both) has finished; none before that or when the GPU gives no reading.
    std::optional<double> elapsed_ms(Ticket ticket);

private:
    GpuTimer() = default;
    void reset();
    void swap(GpuTimer& o) noexcept;
    Context* ctx_ = nullptr;
    VkQueryPool pool_ = VK_NULL_HANDLE;
    double ns_per_tick_ = 1.0;
    uint64_t mask_ = ~0ull;  // the bits of a timestamp that count
};

}  // namespace qm::vk
