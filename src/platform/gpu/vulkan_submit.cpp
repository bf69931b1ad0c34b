// Submissions of the Vulkan layer: the set-up work recorded before a batch, the batches
// themselves behind one fence each, and the deferred-deletion queue that waits for those fences.
#include <algorithm>
#include <memory>

#include "platform/gpu/vulkan.h"
#include "platform/gpu/vulkan_internal.h"

namespace qm::vk {

using detail::fail;

// Runs destroy at once if no submission can still use the object, and otherwise queues it under
// the serial that has to finish first. With submitted_ 7 and finished_ 5 it waits for 7, or for 8
// while set-up work or a batch is open. With 7 finished and nothing open it runs right here.
void Context::defer(std::function<void()> destroy) {
    // Pending set-up work or an open batch may still record the object: wait for the next submission too.
    uint64_t after = (setup_ != VK_NULL_HANDLE || open_batches_ > 0) ? submitted_ + 1 : submitted_;
    if (after <= finished_ && device_ != VK_NULL_HANDLE) {
        destroy();
        return;
    }
    deletions_.push_back(Deletion{after, std::move(destroy)});
}

// Retires finished submissions without blocking. submit appends them in rising serial order, so
// the walk stops at the first fence that isn't signalled, and finished_ then covers everything up
// to its serial.
void Context::poll_fences() {
    while (!pending_.empty()) {
        Pending& p = pending_.front();
        if (vkGetFenceStatus(device_, p.fence) != VK_SUCCESS) break;
        // The maximum keeps the value from falling back after the destructor has raised it to
        // UINT64_MAX.
        finished_ = std::max(finished_, p.serial);
        vkDestroyFence(device_, p.fence, nullptr);
        // The second slot is null when the submission carried no set-up work.
        for (VkCommandBuffer cb : p.cmds)
            if (cb != VK_NULL_HANDLE) {
                vkFreeCommandBuffers(device_, pool_, 1, &cb);
                --live_commands_;
            }
        pending_.pop_front();
    }
}

// Splits the queue before running anything: with finished_ at 5, deletions for 4 and 5 run and one
// for 6 stays.
void Context::collect() {
    poll_fences();
    std::deque<Deletion> run;
    std::deque<Deletion> keep;
    for (auto& d : deletions_) (d.after <= finished_ ? run : keep).push_back(std::move(d));
    // The kept deletions go back before any destroy runs, since a destroy may call defer and
    // append to deletions_. Assigning afterwards would lose those entries.
    deletions_ = std::move(keep);
    for (auto& d : run) d.destroy();  // may queue further deletions
}

// Never blocks, but a ticket not yet known to be finished triggers collect, so asking can also run
// deletions.
bool Context::done(Ticket t) {
    if (t.serial <= finished_) return true;
    collect();
    return t.serial <= finished_;
}

// Waits for submissions from the oldest up to the ticket's and leaves later ones pending: with 3,
// 4 and 5 pending, a wait for 4 takes two fences and leaves 5. A ticket that has already been
// retired waits for nothing.
Status Context::wait(Ticket t) {
    while (!pending_.empty() && pending_.front().serial <= t.serial) {
        VkResult r = vkWaitForFences(device_, 1, &pending_.front().fence, VK_TRUE, UINT64_MAX);
        if (r != VK_SUCCESS) return fail("Waiting for the GPU failed", r);
        poll_fences();
    }
    collect();
    return ok_status();
}

// A snapshot that doesn't poll, so a submission that has finished still counts until the next
// poll_fences. The values are given by position and must follow the order of Held's fields.
Held Context::held() const {
    return Held{live_memories_, live_pools_, live_commands_, pending_.size(), deletions_.size()};
}

Status Context::wait_idle() {
    VkResult r = vkQueueWaitIdle(queue_);
    if (r != VK_SUCCESS) return fail("Waiting for the GPU failed", r);
    collect();
    return ok_status();
}

// Opens the set-up command buffer on first use and returns at once while it is open, so all set-up
// work before a submission shares one buffer. submit closes it and clears setup_, and the next
// call starts a new one.
Status Context::setup_recording() {
    if (setup_ != VK_NULL_HANDLE) return ok_status();
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkResult r = vkAllocateCommandBuffers(device_, &ai, &setup_);
    if (r != VK_SUCCESS) {
        setup_ = VK_NULL_HANDLE;
        return fail("A GPU command buffer could not be made", r);
    }
    ++live_commands_;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(setup_, &bi);
    return ok_status();
}

Result<Batch> Context::begin() {
    Batch b;
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkResult r = vkAllocateCommandBuffers(device_, &ai, &b.cmd_);
    if (r != VK_SUCCESS) {
        b.cmd_ = VK_NULL_HANDLE;
        return fail("A GPU command buffer could not be made", r);
    }
    ++live_commands_;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(b.cmd_, &bi);
    // The batch is tied to the context and counted as open only once its command buffer exists.
    // While it is open, defer holds deletions back for the next submission.
    b.ctx_ = this;
    ++open_batches_;
    return b;
}

// Sends the set-up work and then the batch in one queue submission behind one fence, and returns
// the serial that done and wait compare against.
Result<Ticket> Context::submit(Batch&& batch, const SubmitSync& sync) {
    if (!batch.ctx_ || batch.cmd_ == VK_NULL_HANDLE) return Err{"An empty GPU batch can't be submitted."};
    collect();
    VkCommandBuffer cmds[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    uint32_t n = 0;
    if (setup_ != VK_NULL_HANDLE) {
        // Makes the transfer writes of the set-up work visible to all that follows. Both buffers
        // go in the same submission without a semaphore between them, so without this barrier the
        // batch could read data that hasn't arrived.
        VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        vkCmdPipelineBarrier(setup_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb,
                             0, nullptr, 0, nullptr);
        vkEndCommandBuffer(setup_);
        cmds[n++] = setup_;
        // From here cmds alone holds the buffer, and the error paths below free it from there.
        setup_ = VK_NULL_HANDLE;
    }
    vkEndCommandBuffer(batch.cmd_);
    cmds[n++] = batch.cmd_;

    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    VkResult r = vkCreateFence(device_, &fci, nullptr, &fence);
    if (r != VK_SUCCESS) {
        for (uint32_t i = 0; i < n; ++i) vkFreeCommandBuffers(device_, pool_, 1, &cmds[i]);
        live_commands_ -= n;
        batch.cmd_ = VK_NULL_HANDLE;
        return fail("A GPU fence could not be made", r);
    }
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = static_cast<uint32_t>(sync.wait.size());
    si.pWaitSemaphores = sync.wait.data();
    // Vulkan reads one stage mask for each wait semaphore, so wait_stages must have at least as
    // many entries as wait.
    si.pWaitDstStageMask = sync.wait_stages.data();
    si.commandBufferCount = n;
    si.pCommandBuffers = cmds;
    si.signalSemaphoreCount = static_cast<uint32_t>(sync.signal.size());
    si.pSignalSemaphores = sync.signal.data();
    r = vkQueueSubmit(queue_, 1, &si, fence);
    batch.cmd_ = VK_NULL_HANDLE;
    if (r != VK_SUCCESS) {
        vkDestroyFence(device_, fence, nullptr);
        for (uint32_t i = 0; i < n; ++i) vkFreeCommandBuffers(device_, pool_, 1, &cmds[i]);
        live_commands_ -= n;
        return fail("The GPU refused work", r);
    }
    // The serial is taken only after the queue has accepted the work. A refused submission uses
    // none, so nothing ever waits for a serial that can't finish.
    const uint64_t serial = ++submitted_;
    pending_.push_back(Pending{serial, fence, {cmds[0], n > 1 ? cmds[1] : VK_NULL_HANDLE}});
    // The batch's arenas and descriptor pools live until this submission has finished.
    --open_batches_;
    batch.ctx_ = nullptr;
    // std::function needs a callable that can be copied; the shared pointer lets the lambda be
    // copied without copying the buffers.
    auto arenas = std::make_shared<std::vector<Buffer>>(std::move(batch.arenas_));
    std::vector<VkDescriptorPool> pools = std::move(batch.pools_);
    VkDevice dev = device_;
    // Queued directly under this submission's own serial, because defer would pick a later one
    // while another batch is open. live_pools_ falls only when the pools are really destroyed, so
    // held counts them until then.
    deletions_.push_back(Deletion{serial, [this, dev, arenas, pools]() mutable {
                                      for (VkDescriptorPool p : pools) vkDestroyDescriptorPool(dev, p, nullptr);
                                      live_pools_ -= pools.size();
                                      arenas->clear();
                                  }});
    return Ticket{serial};
}

}  // namespace qm::vk
