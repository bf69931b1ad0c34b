// The window's Vulkan swapchain and the screenshot copy of its images.
#include "platform/window/swapchain.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace qm {

namespace native {

// Chooses a surface format, builds the swapchain with its per-image views and semaphores, and
// turns a drawn image into screenshot pixels. The format picked at start-up is passed to each
// make_swapchain call and again to to_rgba, which needs it to know the byte order. For a
// screenshot, record_capture goes into the same command buffer after the drawing, and to_rgba may
// read the buffer once that submission has finished. The swapchain state lives in the caller's
// Swapchain struct.
Result<VkFormat> pick_format(VkPhysicalDevice pd, VkSurfaceKHR surface) {
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, formats.data());
    for (VkFormat want : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        for (const auto& f : formats) {
            if (f.format == want && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return want;
        }
    }
    return Err{"The window can't show 8-bit colour through Vulkan."};
}

// The caller must have the GPU idle, because a successful remake destroys the old views and
// semaphores, which earlier frames could still be using. It may be called with an empty Swapchain:
// the null handle then simply means there is no old swapchain.
Status make_swapchain(vk::Context& ctx, Swapchain& sc, VkFormat format, int fb_w, int fb_h) {
    VkSurfaceCapabilitiesKHR caps{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(ctx.physical_device(), ctx.surface(), &caps);
    VkExtent2D extent = caps.currentExtent;
    // The maximum value is Vulkan's mark for a surface that leaves its size to the swapchain. Only
    // then does the framebuffer size count, clamped to the surface's limits; otherwise the
    // surface's own extent is used.
    if (extent.width == std::numeric_limits<uint32_t>::max()) {
        extent.width = std::clamp<uint32_t>(fb_w, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp<uint32_t>(fb_h, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    if (extent.width == 0 || extent.height == 0) return Err{"The window has no area to draw."};
    // One image above the minimum, so acquiring is less likely to wait on the presentation engine.
    // A minimum of 2 gives 3, but a maximum of 2 brings that back to 2. A maximum of 0 means no
    // limit.
    uint32_t count = std::max(caps.minImageCount + 1, 2u);
    if (caps.maxImageCount > 0) count = std::min(count, caps.maxImageCount);

    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = ctx.surface();
    ci.minImageCount = count;
    ci.imageFormat = format;
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    // Transfer source: screenshots are copied from our own image.
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                          ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                          : caps.currentTransform;
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    // FIFO is always there; the loop draws only when something changed, so waiting for the
    // display costs nothing while idle (mailbox measured no faster on lavapipe).
    ci.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = sc.handle;
    VkSwapchainKHR fresh = VK_NULL_HANDLE;
    if (VkResult r = vkCreateSwapchainKHR(ctx.device(), &ci, nullptr, &fresh); r != VK_SUCCESS)
        return Err{"The window's swapchain could not be made (Vulkan error " + std::to_string(int(r)) + ")."};
    // Only now can the old swapchain go: creation took its handle as oldSwapchain, and a failure
    // above leaves sc's fields as they were. It must also come before sc.device is overwritten,
    // since destroy uses that field.
    sc.destroy();
    sc.device = ctx.device();
    sc.handle = fresh;
    sc.format = format;
    sc.extent = extent;
    sc.can_copy = (ci.imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(sc.device, fresh, &n, nullptr);
    sc.images.resize(n);
    vkGetSwapchainImagesKHR(sc.device, fresh, &n, sc.images.data());
    // Views and semaphores are pushed in step with the images, so one acquired index serves all
    // three lists. Each object is stored as soon as it is made, so after a failure halfway
    // sc.destroy() still frees what exists.
    for (VkImage img : sc.images) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        if (vkCreateImageView(sc.device, &vi, nullptr, &view) != VK_SUCCESS)
            return Err{"The window's images could not be prepared."};
        sc.views.push_back(view);
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VkSemaphore sem = VK_NULL_HANDLE;
        if (vkCreateSemaphore(sc.device, &si, nullptr, &sem) != VK_SUCCESS)
            return Err{"The window's images could not be prepared."};
        sc.rendered.push_back(sem);
    }
    return ok_status();
}

void record_capture(VkCommandBuffer cmd, VkImage image, VkExtent2D extent, const vk::Buffer& dst) {
    // Row length and image height stay 0, which means tightly packed rows: dst needs width *
    // height * 4 bytes, so 800 x 600 takes 1,920,000.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {extent.width, extent.height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.handle(), 1, &region);
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    // No access to wait for here: presenting is ordered by the semaphore that the submission
    // signals.
    b.dstAccessMask = 0;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    // Makes the copied bytes visible to the CPU. The barrier doesn't wait by itself, so the reader
    // still has to wait for the submission.
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                         nullptr);
}

CapturedImage to_rgba(const vk::Buffer& buf, VkExtent2D extent, VkFormat format) {
    CapturedImage img;
    img.width = extent.width;
    img.height = extent.height;
    // Widening the first factor keeps the product out of 32-bit arithmetic, where 32768 x 32768 x
    // 4 would wrap to 0.
    const std::size_t n = std::size_t(extent.width) * extent.height * 4;
    img.rgba.resize(n);
    std::memcpy(img.rgba.data(), buf.mapped(), n);
    // Swaps the first and third byte of each pixel: 10 20 30 255 becomes 30 20 10 255. Green and
    // alpha stay put, and the RGBA format needs no change.
    if (format == VK_FORMAT_B8G8R8A8_UNORM) {
        for (std::size_t i = 0; i < n; i += 4) std::swap(img.rgba[i], img.rgba[i + 2]);
    }
    return img;
}

}  // namespace native
}  // namespace qm
