// The window's Vulkan swapchain: its images, views and semaphores, remade when the window's
// size changes, and the copy of a drawn image for a screenshot. For the frame loop only.
#pragma once
#include <vector>

#include "platform/gpu/vulkan.h"
#include "platform/window/window.h"

namespace qm::native {

struct Swapchain {
    VkDevice device = VK_NULL_HANDLE;
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{0, 0};
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::vector<VkSemaphore> rendered;  // one per image: drawing done, ready to present
    bool can_copy = false;              // images can be copied out (screenshots)

    void destroy_views() {
        for (VkImageView v : views) vkDestroyImageView(device, v, nullptr);
        for (VkSemaphore s : rendered) vkDestroySemaphore(device, s, nullptr);
        views.clear();
        rendered.clear();
        images.clear();
    }
    void destroy() {
        destroy_views();
        if (handle) vkDestroySwapchainKHR(device, handle, nullptr);
        handle = VK_NULL_HANDLE;
    }
};

// The surface's 8-bit UNORM format, BGRA before RGBA.
Result<VkFormat> pick_format(VkPhysicalDevice pd, VkSurfaceKHR surface);

// (Re)makes the swapchain for the framebuffer size; keeps the old one until the new one exists.
Status make_swapchain(vk::Context& ctx, Swapchain& sc, VkFormat format, int fb_w, int fb_h);

// Copies a drawn swapchain image (in TRANSFER_SRC_OPTIMAL) to a buffer and hands it on for
// presenting.
void record_capture(VkCommandBuffer cmd, VkImage image, VkExtent2D extent, const vk::Buffer& dst);

// The copied pixels as R G B A, whichever of the two formats the swapchain has.
CapturedImage to_rgba(const vk::Buffer& buf, VkExtent2D extent, VkFormat format);

}  // namespace qm::native
