// Helpers the Vulkan layer's own files share: error sentences, descriptor types, sizes.
// Not for callers of the layer.
#pragma once
#include <string>

#include "platform/gpu/vulkan.h"

namespace qm::vk::detail {

// Results without a sentence of their own show their number, so VK_ERROR_FORMAT_NOT_SUPPORTED
// becomes "error -11".
inline std::string vk_text(VkResult r) {
    switch (r) {
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of GPU memory";
        case VK_ERROR_DEVICE_LOST: return "the GPU stopped responding";
        case VK_ERROR_INITIALIZATION_FAILED: return "initialization failed";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "no compatible driver";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "an extension is missing";
        case VK_ERROR_LAYER_NOT_PRESENT: return "a layer is missing";
        case VK_ERROR_TOO_MANY_OBJECTS: return "too many objects";
        default: return "error " + std::to_string(static_cast<int>(r));
    }
}

// Adds the reason in brackets and the full stop, so what should come without one: "Vulkan could
// not be started (no compatible driver)."
inline Err fail(const char* what, VkResult r) { return Err{std::string(what) + " (" + vk_text(r) + ")."}; }

inline VkDescriptorType descriptor_type(BindingKind k) {
    switch (k) {
        case BindingKind::uniform: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        // A record and a storage binding look the same to Vulkan; only the BindingKind still tells
        // them apart.
        case BindingKind::record: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case BindingKind::storage: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case BindingKind::sampled_image: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        case BindingKind::storage_image: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

// Divides instead of masking, so a need not be a power of two, and 0 means no alignment. For
// example, align_up(20, 16) is 35 / 16 * 16 = 32.
inline uint64_t align_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// Rounds up, so a single byte shows as "1 MB" and only 0 shows as "0 MB".
inline std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

}  // namespace qm::vk::detail
