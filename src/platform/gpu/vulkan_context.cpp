// The Vulkan layer's context: the instance, the device and queue it chooses, what the device
// can hold, and closing it all down.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/gpu/vulkan.h"
#include "platform/gpu/vulkan_internal.h"

namespace qm::vk {

using detail::fail;

namespace {

// The user pointer is the error counter that watch_validation hands over as pUserData, so it must
// point at a live uint64_t for as long as the messenger exists. Errors are counted and printed,
// warnings only printed, and other severities do nothing.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        ++*static_cast<uint64_t*>(user);
        std::fprintf(stderr, "vulkan validation: %s\n", data && data->pMessage ? data->pMessage : "?");
    } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        std::fprintf(stderr, "vulkan warning: %s\n", data && data->pMessage ? data->pMessage : "?");
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would make it abort.
    return VK_FALSE;
}

// Higher is better. An unlisted type gets 0, which still beats the -1 that choose_device starts
// from, so such a device is taken when nothing else qualifies.
int device_rank(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
        default: return 0;
    }
}

// The Vulkan version the loader offers, at most 1.3.
Result<uint32_t> instance_api_version() {
    uint32_t loader = VK_API_VERSION_1_0;
    // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion, so it is looked up by name instead of
    // linked. When the lookup gives null, the version stays 1.0 and is refused below.
    auto enum_version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
    if (enum_version) enum_version(&loader);
    // Packed versions compare as plain integers, major before minor before patch. A 1.4 loader
    // gives 1.3, a 1.2 loader stays 1.2, and a 1.0 loader ends in the error.
    uint32_t api = std::min(loader, static_cast<uint32_t>(VK_API_VERSION_1_3));
    if (api < VK_API_VERSION_1_1) return Err{"The Vulkan loader is too old (Vulkan 1.1 is needed)."};
    return api;
}

// Whether the validation layer and the debug-utils extension it reports through are installed.
bool validation_installed() {
    uint32_t n = 0;
    // The call with a null array only fetches the count; the second fills the vector sized from
    // it. The other enumerations here work the same way.
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> props(n);
    vkEnumerateInstanceLayerProperties(&n, props.data());
    bool have_layer = false;
    for (auto& p : props) have_layer |= std::strcmp(p.layerName, "VK_LAYER_KHRONOS_validation") == 0;
    uint32_t m = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &m, nullptr);
    std::vector<VkExtensionProperties> eprops(m);
    vkEnumerateInstanceExtensionProperties(nullptr, &m, eprops.data());
    bool have_utils = false;
    for (auto& p : eprops) have_utils |= std::strcmp(p.extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0;
    return have_layer && have_utils;
}

// True only if every wanted name is present, so an empty list accepts any device. The comparison
// is between a std::string and a char array, hence by text and not by pointer.
bool has_extensions(VkPhysicalDevice pd, const std::vector<std::string>& wanted) {
    uint32_t ne = 0;
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &ne, nullptr);
    std::vector<VkExtensionProperties> eprops(ne);
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &ne, eprops.data());
    bool all = true;
    for (const auto& want : wanted) {
        bool found = false;
        for (auto& p : eprops) found |= want == p.extensionName;
        all &= found;
    }
    return all;
}

// The device's first queue family for compute and graphics (that can present to the surface,
// when there is one).
std::optional<uint32_t> work_family(VkPhysicalDevice pd, VkSurfaceKHR surface) {
    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qs(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, qs.data());
    for (uint32_t f = 0; f < nq; ++f) {
        // Both bits must be in the same family, because open_device makes just one queue. A
        // compute-only family leaves only one bit after the mask and is skipped.
        const VkQueueFlags need = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT;
        if ((qs[f].queueFlags & need) != need || qs[f].queueCount == 0) continue;
        if (surface != VK_NULL_HANDLE) {
            VkBool32 ok = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(pd, f, surface, &ok);
            if (!ok) continue;
        }
        return f;
    }
    return std::nullopt;
}

}  // namespace

bool ContextInit::default_validation() {
    const char* env = std::getenv("QM_VK_VALIDATION");
    // A non-empty variable overrides the build type. Only the exact text "0" turns validation off,
    // so "false" turns it on; an empty value counts as unset.
    if (env && *env) return std::strcmp(env, "0") != 0;
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

// The steps depend on each other: the surface needs the instance, choose_device tests families
// against the surface, and read_limits and open_device need the chosen device. On an early return
// the unique_ptr runs the destructor on a half-built context, which is why each handle must be
// null until it is really made.
Result<std::unique_ptr<Context>> Context::create(const ContextInit& init) {
    std::unique_ptr<Context> c(new Context());
    auto api = instance_api_version();
    if (!api) return Err{api.error()};
    if (Status s = c->make_instance(init, *api); !s) return Err{s.error()};
    // The messenger needs an instance, so messages raised while the instance itself is being
    // created do not reach on_message.
    if (c->validation_on_) c->watch_validation();
    if (init.make_surface) {
        auto s = init.make_surface(c->instance_);
        if (!s) return Err{s.error()};
        c->surface_ = *s;
    }
    if (Status s = c->choose_device(init.device_extensions); !s) return Err{s.error()};
    c->read_limits(*api);
    if (Status s = c->open_device(init.device_extensions); !s) return Err{s.error()};
    return c;
}

Status Context::make_instance(const ContextInit& init, uint32_t api) {
    std::vector<const char*> layers;
    std::vector<const char*> exts;
    // These pointers borrow from the strings in init, which must stay unchanged until
    // vkCreateInstance returns.
    for (const auto& e : init.instance_extensions) exts.push_back(e.c_str());
    // Asking for validation where it is not installed is no error: the instance is made without
    // the layer and validation_on_ is not set.
    if (init.validation && validation_installed()) {
        layers.push_back("VK_LAYER_KHRONOS_validation");
        exts.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        validation_on_ = true;
    }
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = init.app_name.c_str();
    app.applicationVersion = 1;
    app.pEngineName = "quillmoor";
    app.apiVersion = api;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = static_cast<uint32_t>(layers.size());
    ici.ppEnabledLayerNames = layers.data();
    ici.enabledExtensionCount = static_cast<uint32_t>(exts.size());
    ici.ppEnabledExtensionNames = exts.data();
    VkResult r = vkCreateInstance(&ici, nullptr, &instance_);
    if (r != VK_SUCCESS) {
        // A failed create may leave the handle undefined; null makes the destructor skip
        // everything that hangs on the instance.
        instance_ = VK_NULL_HANDLE;
        return fail("Vulkan could not be started", r);
    }
    return ok_status();
}

// Validation errors and warnings go to stderr; errors are counted for the tests.
void Context::watch_validation() {
    auto mk = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
    if (!mk) return;
    VkDebugUtilsMessengerCreateInfoEXT mci{};
    mci.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    mci.pfnUserCallback = on_message;
    mci.pUserData = validation_errors_.get();
    mk(instance_, &mci, nullptr, &messenger_);
}

// Prefers a discrete GPU; a CPU device (lavapipe) is accepted.
Status Context::choose_device(const std::vector<std::string>& extensions) {
    uint32_t nd = 0;
    vkEnumeratePhysicalDevices(instance_, &nd, nullptr);
    std::vector<VkPhysicalDevice> devices(nd);
    vkEnumeratePhysicalDevices(instance_, &nd, devices.data());
    int best_rank = -1;
    for (VkPhysicalDevice pd : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(pd, &props);
        // read_limits calls vkGetPhysicalDeviceProperties2, which is core from Vulkan 1.1.
        if (props.apiVersion < VK_API_VERSION_1_1) continue;
        if (!has_extensions(pd, extensions)) continue;
        const std::optional<uint32_t> family = work_family(pd, surface_);
        if (!family) continue;
        const int rank = device_rank(props.deviceType);
        // The strict comparison keeps the first of equals: with an integrated GPU followed by two
        // discrete ones, ranks 3, 4, 4 choose the second device. The device and family are stored
        // together because a family index means something only for its own device.
        if (rank > best_rank) {
            best_rank = rank;
            physical_ = pd;
            family_ = *family;
        }
    }
    // Also reached when there are no devices at all, or when each was too old, lacked an extension
    // or could not present to the surface.
    if (physical_ == VK_NULL_HANDLE) return Err{"No Vulkan device with a queue for compute and graphics was found."};
    return ok_status();
}

void Context::read_limits(uint32_t api) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_, &props);
    device_name_ = props.deviceName;
    on_cpu_ = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);

    VkPhysicalDeviceMaintenance3Properties m3{};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    VkPhysicalDeviceMaintenance4Properties m4{};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
    // Both the device and the version requested for the instance must reach 1.3 before the
    // maintenance 4 structure may join the chain. A 1.3 device under a 1.2 loader goes without it.
    bool has_m4 = props.apiVersion >= VK_API_VERSION_1_3 && api >= VK_API_VERSION_1_3;
    if (has_m4) m3.pNext = &m4;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &m3;
    vkGetPhysicalDeviceProperties2(physical_, &p2);
    Limits& L = limits_;
    L.max_allocation = m3.maxMemoryAllocationSize;
    L.max_allocations_count = props.limits.maxMemoryAllocationCount;
    // Without maintenance 4 there is no separate buffer limit to read, so the largest single
    // allocation serves as the bound.
    L.max_buffer_size = has_m4 ? m4.maxBufferSize : m3.maxMemoryAllocationSize;
    L.max_storage_range = props.limits.maxStorageBufferRange;
    L.max_uniform_range = props.limits.maxUniformBufferRange;
    L.max_image_2d = props.limits.maxImageDimension2D;
    L.max_groups_x = props.limits.maxComputeWorkGroupCount[0];
    L.max_groups_y = props.limits.maxComputeWorkGroupCount[1];
    // Offsets are aligned to at least 16 bytes: a device minimum of 4 becomes 16, while 256 stays
    // 256. Vulkan's alignments are powers of two, so the larger value satisfies both.
    L.uniform_align = std::max<uint64_t>(16, props.limits.minUniformBufferOffsetAlignment);
    L.storage_align = std::max<uint64_t>(16, props.limits.minStorageBufferOffsetAlignment);
    // Takes the largest device-local heap, not the sum: heaps of 8 GiB and 256 MiB give 8 GiB.
    for (uint32_t h = 0; h < memory_.memoryHeapCount; ++h)
        if (memory_.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            L.device_memory = std::max<uint64_t>(L.device_memory, memory_.memoryHeaps[h].size);
}

// The device with one queue of the chosen family, and the command pool batches come from.
Status Context::open_device(const std::vector<std::string>& extensions) {
    // The queue info holds a pointer to this variable, so it must live until vkCreateDevice
    // returns.
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    std::vector<const char*> dexts;
    for (const auto& e : extensions) dexts.push_back(e.c_str());
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = static_cast<uint32_t>(dexts.size());
    dci.ppEnabledExtensionNames = dexts.data();
    VkResult r = vkCreateDevice(physical_, &dci, nullptr, &device_);
    if (r != VK_SUCCESS) {
        device_ = VK_NULL_HANDLE;
        return fail("The Vulkan device could not be opened", r);
    }
    vkGetDeviceQueue(device_, family_, 0, &queue_);

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets command buffers be reset one at a time; without the flag only the whole pool could be
    // reset.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = family_;
    r = vkCreateCommandPool(device_, &pci, nullptr, &pool_);
    if (r != VK_SUCCESS) {
        // The device stays open here, and the destructor closes it while skipping the null pool.
        pool_ = VK_NULL_HANDLE;
        return fail("The Vulkan command pool could not be made", r);
    }
    return ok_status();
}

// Teardown runs from child to parent: objects of the device, the device, then surface and
// messenger, and the instance last.
Context::~Context() {
    if (device_ != VK_NULL_HANDLE) {
        // Nothing may be freed while the GPU still uses it, so this wait comes before every
        // release.
        vkDeviceWaitIdle(device_);
        // A setup buffer still being recorded is ended and freed without being submitted, while
        // its pool still exists.
        if (setup_ != VK_NULL_HANDLE) {
            vkEndCommandBuffer(setup_);
            vkFreeCommandBuffers(device_, pool_, 1, &setup_);
            --live_commands_;
            setup_ = VK_NULL_HANDLE;
        }
        poll_fences();
        // The device is idle, so the finished mark goes to its highest value. The loop below ends
        // only once deletions_ is empty, so no entry may be left waiting for later work.
        finished_ = UINT64_MAX;
        // Deletions may queue further deletions (a batch's arena buffers).
        while (!deletions_.empty()) collect();
        if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) {
        if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
        if (messenger_ != VK_NULL_HANDLE) {
            auto rm = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
            if (rm) rm(instance_, messenger_, nullptr);
        }
        vkDestroyInstance(instance_, nullptr);
    }
}

// Bit i of type_bits permits memory type i, and the first permitted type with all wanted flags
// wins. With type_bits 0b110, type 0 is passed over even if its flags fit; if type 1 lacks a flag
// and type 2 has them all, the result is 2. Callers must check for -1 before using it as an index.
// The table is the one read_limits stored.
int32_t Context::memory_type(uint32_t type_bits, VkMemoryPropertyFlags want) const {
    for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & want) == want)
            return static_cast<int32_t>(i);
    return -1;
}

}  // namespace qm::vk
