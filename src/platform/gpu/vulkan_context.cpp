// The thin Vulkan layer: device choice, resources, submissions and deferred deletion.
#include "platform/gpu/vulkan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::vk {

namespace {

constexpr uint64_t arena_chunk = 64 * 1024;
constexpr uint32_t sets_per_pool = 64;

std::string vk_text(VkResult r) {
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

Err fail(const char* what, VkResult r) { return Err{std::string(what) + " (" + vk_text(r) + ")."}; }

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        ++*static_cast<uint64_t*>(user);
        std::fprintf(stderr, "vulkan validation: %s\n", data && data->pMessage ? data->pMessage : "?");
    } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        std::fprintf(stderr, "vulkan warning: %s\n", data && data->pMessage ? data->pMessage : "?");
    }
    return VK_FALSE;
}

int device_rank(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
        default: return 0;
    }
}

VkDescriptorType descriptor_type(BindingKind k) {
    switch (k) {
        case BindingKind::uniform: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        case BindingKind::record: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case BindingKind::storage: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case BindingKind::sampled_image: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        case BindingKind::storage_image: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

uint64_t align_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

}  // namespace

bool ContextInit::default_validation() {
    const char* env = std::getenv("QM_VK_VALIDATION");
    if (env && *env) return std::strcmp(env, "0") != 0;
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

// ---- resources ----

void Buffer::swap(Buffer& o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(buffer_, o.buffer_);
    std::swap(memory_, o.memory_);
    std::swap(size_, o.size_);
    std::swap(mapped_, o.mapped_);
    std::swap(kind_, o.kind_);
}

void Buffer::reset() {
    if (ctx_ && buffer_ != VK_NULL_HANDLE) {
        VkDevice dev = ctx_->device_;
        VkBuffer b = buffer_;
        VkDeviceMemory m = memory_;
        Context* c = ctx_;
        ctx_->defer([dev, b, m, c] {
            vkDestroyBuffer(dev, b, nullptr);
            if (m != VK_NULL_HANDLE) {
                vkFreeMemory(dev, m, nullptr);
                --c->live_memories_;
            }
        });
    }
    ctx_ = nullptr;
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    size_ = 0;
    mapped_ = nullptr;
}

void Image::swap(Image& o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(image_, o.image_);
    std::swap(view_, o.view_);
    std::swap(memory_, o.memory_);
    std::swap(format_, o.format_);
    std::swap(width_, o.width_);
    std::swap(height_, o.height_);
}

void Image::reset() {
    if (ctx_ && image_ != VK_NULL_HANDLE) {
        VkDevice dev = ctx_->device_;
        VkImage i = image_;
        VkImageView v = view_;
        VkDeviceMemory m = memory_;
        Context* c = ctx_;
        ctx_->defer([dev, i, v, m, c] {
            vkDestroyImageView(dev, v, nullptr);
            vkDestroyImage(dev, i, nullptr);
            if (m != VK_NULL_HANDLE) {
                vkFreeMemory(dev, m, nullptr);
                --c->live_memories_;
            }
        });
    }
    ctx_ = nullptr;
    image_ = VK_NULL_HANDLE;
    view_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    width_ = height_ = 0;
}

void ComputePipeline::swap(ComputePipeline& o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(name_, o.name_);
    std::swap(kinds_, o.kinds_);
    std::swap(set_layout_, o.set_layout_);
    std::swap(layout_, o.layout_);
    std::swap(pipeline_, o.pipeline_);
}

void ComputePipeline::reset() {
    if (ctx_ && pipeline_ != VK_NULL_HANDLE) {
        VkDevice dev = ctx_->device_;
        VkPipeline p = pipeline_;
        VkPipelineLayout l = layout_;
        VkDescriptorSetLayout s = set_layout_;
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

// ---- context ----

Result<std::unique_ptr<Context>> Context::create(const ContextInit& init) {
    std::unique_ptr<Context> c(new Context());

    uint32_t loader = VK_API_VERSION_1_0;
    auto enum_version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
    if (enum_version) enum_version(&loader);
    uint32_t api = std::min(loader, static_cast<uint32_t>(VK_API_VERSION_1_3));
    if (api < VK_API_VERSION_1_1) return Err{"The Vulkan loader is too old (Vulkan 1.1 is needed)."};

    std::vector<const char*> layers;
    std::vector<const char*> exts;
    for (const auto& e : init.instance_extensions) exts.push_back(e.c_str());
    if (init.validation) {
        uint32_t n = 0;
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
        if (have_layer && have_utils) {
            layers.push_back("VK_LAYER_KHRONOS_validation");
            exts.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            c->validation_on_ = true;
        }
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
    VkResult r = vkCreateInstance(&ici, nullptr, &c->instance_);
    if (r != VK_SUCCESS) {
        c->instance_ = VK_NULL_HANDLE;
        return fail("Vulkan could not be started", r);
    }

    if (c->validation_on_) {
        auto mk = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(c->instance_, "vkCreateDebugUtilsMessengerEXT"));
        if (mk) {
            VkDebugUtilsMessengerCreateInfoEXT mci{};
    mci.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            mci.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
            mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
            mci.pfnUserCallback = on_message;
            mci.pUserData = c->validation_errors_.get();
            mk(c->instance_, &mci, nullptr, &c->messenger_);
        }
    }

    if (init.make_surface) {
        auto s = init.make_surface(c->instance_);
        if (!s) return Err{s.error()};
        c->surface_ = *s;
    }

    // Device: prefer a discrete GPU; a CPU device (lavapipe) is accepted.
    uint32_t nd = 0;
    vkEnumeratePhysicalDevices(c->instance_, &nd, nullptr);
    std::vector<VkPhysicalDevice> devices(nd);
    vkEnumeratePhysicalDevices(c->instance_, &nd, devices.data());
    int best_rank = -1;
    for (VkPhysicalDevice pd : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(pd, &props);
        if (props.apiVersion < VK_API_VERSION_1_1) continue;
        uint32_t ne = 0;
        vkEnumerateDeviceExtensionProperties(pd, nullptr, &ne, nullptr);
        std::vector<VkExtensionProperties> eprops(ne);
        vkEnumerateDeviceExtensionProperties(pd, nullptr, &ne, eprops.data());
        bool all = true;
        for (const auto& want : init.device_extensions) {
            bool found = false;
            for (auto& p : eprops) found |= want == p.extensionName;
            all &= found;
        }
        if (!all) continue;
        uint32_t nq = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, nullptr);
        std::vector<VkQueueFamilyProperties> qs(nq);
        vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, qs.data());
        for (uint32_t f = 0; f < nq; ++f) {
            const VkQueueFlags need = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT;
            if ((qs[f].queueFlags & need) != need || qs[f].queueCount == 0) continue;
            if (c->surface_ != VK_NULL_HANDLE) {
                VkBool32 ok = VK_FALSE;
                vkGetPhysicalDeviceSurfaceSupportKHR(pd, f, c->surface_, &ok);
                if (!ok) continue;
            }
            int rank = device_rank(props.deviceType);
            if (rank > best_rank) {
                best_rank = rank;
                c->physical_ = pd;
                c->family_ = f;
            }
            break;
        }
    }
    if (c->physical_ == VK_NULL_HANDLE)
        return Err{"No Vulkan device with a queue for compute and graphics was found."};

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(c->physical_, &props);
    c->device_name_ = props.deviceName;
    c->on_cpu_ = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    vkGetPhysicalDeviceMemoryProperties(c->physical_, &c->memory_);

    VkPhysicalDeviceMaintenance3Properties m3{};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    VkPhysicalDeviceMaintenance4Properties m4{};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
    bool has_m4 = props.apiVersion >= VK_API_VERSION_1_3 && api >= VK_API_VERSION_1_3;
    if (has_m4) m3.pNext = &m4;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &m3;
    vkGetPhysicalDeviceProperties2(c->physical_, &p2);
    Limits& L = c->limits_;
    L.max_allocation = m3.maxMemoryAllocationSize;
    L.max_buffer_size = has_m4 ? m4.maxBufferSize : m3.maxMemoryAllocationSize;
    L.max_storage_range = props.limits.maxStorageBufferRange;
    L.max_uniform_range = props.limits.maxUniformBufferRange;
    L.max_image_2d = props.limits.maxImageDimension2D;
    L.max_groups_x = props.limits.maxComputeWorkGroupCount[0];
    L.max_groups_y = props.limits.maxComputeWorkGroupCount[1];
    L.uniform_align = std::max<uint64_t>(16, props.limits.minUniformBufferOffsetAlignment);
    L.storage_align = std::max<uint64_t>(16, props.limits.minStorageBufferOffsetAlignment);
    for (uint32_t h = 0; h < c->memory_.memoryHeapCount; ++h)
        if (c->memory_.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            L.device_memory = std::max<uint64_t>(L.device_memory, c->memory_.memoryHeaps[h].size);

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = c->family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    std::vector<const char*> dexts;
    for (const auto& e : init.device_extensions) dexts.push_back(e.c_str());
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = static_cast<uint32_t>(dexts.size());
    dci.ppEnabledExtensionNames = dexts.data();
    r = vkCreateDevice(c->physical_, &dci, nullptr, &c->device_);
    if (r != VK_SUCCESS) {
        c->device_ = VK_NULL_HANDLE;
        return fail("The Vulkan device could not be opened", r);
    }
    vkGetDeviceQueue(c->device_, c->family_, 0, &c->queue_);

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = c->family_;
    r = vkCreateCommandPool(c->device_, &pci, nullptr, &c->pool_);
    if (r != VK_SUCCESS) {
        c->pool_ = VK_NULL_HANDLE;
        return fail("The Vulkan command pool could not be made", r);
    }
    return c;
}

Context::~Context() {
    if (device_ != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device_);
        if (setup_ != VK_NULL_HANDLE) {
            vkEndCommandBuffer(setup_);
            vkFreeCommandBuffers(device_, pool_, 1, &setup_);
            --live_commands_;
            setup_ = VK_NULL_HANDLE;
        }
        poll_fences();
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

int32_t Context::memory_type(uint32_t type_bits, VkMemoryPropertyFlags want) const {
    for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & want) == want)
            return static_cast<int32_t>(i);
    return -1;
}

void Context::defer(std::function<void()> destroy) {
    // Pending set-up work or an open batch may still record the object: wait for the next submission too.
    uint64_t after = (setup_ != VK_NULL_HANDLE || open_batches_ > 0) ? submitted_ + 1 : submitted_;
    if (after <= finished_ && device_ != VK_NULL_HANDLE) {
        destroy();
        return;
    }
    deletions_.push_back(Deletion{after, std::move(destroy)});
}

void Context::poll_fences() {
    while (!pending_.empty()) {
        Pending& p = pending_.front();
        if (vkGetFenceStatus(device_, p.fence) != VK_SUCCESS) break;
        finished_ = std::max(finished_, p.serial);
        vkDestroyFence(device_, p.fence, nullptr);
        for (VkCommandBuffer cb : p.cmds)
            if (cb != VK_NULL_HANDLE) {
                vkFreeCommandBuffers(device_, pool_, 1, &cb);
                --live_commands_;
            }
        pending_.pop_front();
    }
}

void Context::collect() {
    poll_fences();
    std::deque<Deletion> run;
    std::deque<Deletion> keep;
    for (auto& d : deletions_) (d.after <= finished_ ? run : keep).push_back(std::move(d));
    deletions_ = std::move(keep);
    for (auto& d : run) d.destroy();  // may queue further deletions
}

bool Context::done(Ticket t) {
    if (t.serial <= finished_) return true;
    collect();
    return t.serial <= finished_;
}

Status Context::wait(Ticket t) {
    while (!pending_.empty() && pending_.front().serial <= t.serial) {
        VkResult r = vkWaitForFences(device_, 1, &pending_.front().fence, VK_TRUE, UINT64_MAX);
        if (r != VK_SUCCESS) return fail("Waiting for the GPU failed", r);
        poll_fences();
    }
    collect();
    return ok_status();
}

Held Context::held() const {
    return Held{live_memories_, live_pools_, live_commands_, pending_.size(), deletions_.size()};
}

Status Context::wait_idle() {
    VkResult r = vkQueueWaitIdle(queue_);
    if (r != VK_SUCCESS) return fail("Waiting for the GPU failed", r);
    collect();
    return ok_status();
}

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

Result<Buffer> Context::create_buffer(uint64_t size, MemoryKind kind, VkBufferUsageFlags usage) {
    if (size == 0) return Err{"A GPU buffer can't be empty."};
    const uint64_t alloc_size = align_up(size, 16);
    if (alloc_size > limits_.max_buffer_size || alloc_size > limits_.max_allocation)
        return Err{"The GPU can't hold a buffer of " + mib(size) + " (its largest is " +
                   mib(std::min(limits_.max_buffer_size, limits_.max_allocation)) + ")."};
    VkMemoryPropertyFlags want = 0;
    VkMemoryPropertyFlags nice = 0;
    switch (kind) {
        case MemoryKind::device:
            usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                     VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case MemoryKind::upload:
            usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
            want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            break;
        case MemoryKind::readback:
            usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            nice = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            break;
    }
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = alloc_size;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    Buffer b;
    VkResult r = vkCreateBuffer(device_, &bci, nullptr, &b.buffer_);
    if (r != VK_SUCCESS) {
        b.buffer_ = VK_NULL_HANDLE;
        return fail("A GPU buffer could not be made", r);
    }
    b.ctx_ = this;
    b.size_ = size;
    b.kind_ = kind;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer_, &req);
    int32_t type = nice ? memory_type(req.memoryTypeBits, want | nice) : -1;
    if (type < 0) type = memory_type(req.memoryTypeBits, want);
    if (type < 0 && kind == MemoryKind::device) type = memory_type(req.memoryTypeBits, 0);
    if (type < 0) return Err{"The GPU has no suitable memory for a buffer."};
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    r = vkAllocateMemory(device_, &mai, nullptr, &b.memory_);
    if (r != VK_SUCCESS) {
        b.memory_ = VK_NULL_HANDLE;
        return Err{"The GPU has no room for a buffer of " + mib(size) + "."};
    }
    ++live_memories_;
    vkBindBufferMemory(device_, b.buffer_, b.memory_, 0);
    if (kind == MemoryKind::device) {
        if (auto s = setup_recording(); !s) return Err{s.error()};
        vkCmdFillBuffer(setup_, b.buffer_, 0, VK_WHOLE_SIZE, 0);
    } else {
        r = vkMapMemory(device_, b.memory_, 0, VK_WHOLE_SIZE, 0, &b.mapped_);
        if (r != VK_SUCCESS) return fail("A GPU buffer could not be mapped", r);
        std::memset(b.mapped_, 0, alloc_size);
    }
    return b;
}

Result<Image> Context::create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage) {
    if (width == 0 || height == 0) return Err{"A GPU image can't be empty."};
    if (width > limits_.max_image_2d || height > limits_.max_image_2d)
        return Err{"The GPU can't hold an image of " + std::to_string(width) + " × " + std::to_string(height) +
                   " pixels (its largest side is " + std::to_string(limits_.max_image_2d) + ")."};
    VkImageCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {width, height, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Image img;
    VkResult r = vkCreateImage(device_, &ici, nullptr, &img.image_);
    if (r != VK_SUCCESS) {
        img.image_ = VK_NULL_HANDLE;
        return fail("A GPU image could not be made", r);
    }
    img.ctx_ = this;
    img.format_ = format;
    img.width_ = width;
    img.height_ = height;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, img.image_, &req);
    if (req.size > limits_.max_allocation)
        return Err{"The GPU can't hold an image of " + mib(req.size) + "."};
    int32_t type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) type = memory_type(req.memoryTypeBits, 0);
    if (type < 0) return Err{"The GPU has no suitable memory for an image."};
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    r = vkAllocateMemory(device_, &mai, nullptr, &img.memory_);
    if (r != VK_SUCCESS) {
        img.memory_ = VK_NULL_HANDLE;
        return Err{"The GPU has no room for an image of " + mib(req.size) + "."};
    }
    ++live_memories_;
    vkBindImageMemory(device_, img.image_, img.memory_, 0);
    VkImageViewCreateInfo vci{};
    vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vci.image = img.image_;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r = vkCreateImageView(device_, &vci, nullptr, &img.view_);
    if (r != VK_SUCCESS) {
        img.view_ = VK_NULL_HANDLE;
        return fail("A GPU image view could not be made", r);
    }
    if (auto s = setup_recording(); !s) return Err{s.error()};
    VkImageMemoryBarrier ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    ib.srcAccessMask = 0;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img.image_;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(setup_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &ib);
    if (usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) {
        // Start from zeros, like buffers.
        VkClearColorValue zero{};
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(setup_, img.image_, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(setup_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
    }
    return img;
}

Result<Buffer> Context::staging(uint64_t size) { return create_buffer(size, MemoryKind::upload); }

Status Context::write_buffer(const Buffer& dst, uint64_t offset, std::span<const std::byte> bytes) {
    if (bytes.empty()) return ok_status();
    if (offset > dst.size() || bytes.size() > dst.size() - offset)
        return Err{"A write went past the end of a GPU buffer."};
    if (dst.mapped()) {
        std::memcpy(static_cast<std::byte*>(dst.mapped()) + offset, bytes.data(), bytes.size());
        return ok_status();
    }
    auto st = staging(bytes.size());
    if (!st) return Err{st.error()};
    std::memcpy(st->mapped(), bytes.data(), bytes.size());
    if (auto s = setup_recording(); !s) return s;
    VkBufferCopy region{0, offset, bytes.size()};
    vkCmdCopyBuffer(setup_, st->handle(), dst.handle(), 1, &region);
    return ok_status();  // the staging buffer's deletion waits for the submission that copies it
}

Status Context::write_image(const Image& dst, std::span<const std::byte> bytes) {
    uint64_t texel = 0;
    switch (dst.format()) {
        case VK_FORMAT_R16G16B16A16_SFLOAT: texel = 8; break;
        case VK_FORMAT_R8G8B8A8_UNORM: texel = 4; break;
        case VK_FORMAT_R32G32B32A32_SFLOAT: texel = 16; break;
        default: return Err{"This image format can't be written."};
    }
    const uint64_t want = uint64_t(dst.width()) * dst.height() * texel;
    if (bytes.size() != want) return Err{"The picture's size doesn't match its GPU image."};
    auto st = staging(want);
    if (!st) return Err{st.error()};
    std::memcpy(st->mapped(), bytes.data(), want);
    if (auto s = setup_recording(); !s) return s;
    VkBufferImageCopy region{};
    region.bufferRowLength = 0;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {dst.width(), dst.height(), 1};
    vkCmdCopyBufferToImage(setup_, st->handle(), dst.handle(), VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    return ok_status();
}

Result<ComputePipeline> Context::create_compute_pipeline(const std::string& name, std::span<const uint32_t> spirv,
                                                         std::vector<BindingKind> layout) {
    ComputePipeline p;
    p.ctx_ = this;
    p.name_ = name;
    std::vector<VkDescriptorSetLayoutBinding> binds;
    for (uint32_t i = 0; i < layout.size(); ++i) {
        VkDescriptorSetLayoutBinding b{};
        b.binding = i;
        b.descriptorType = descriptor_type(layout[i]);
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        binds.push_back(b);
    }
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
        vkDestroyDescriptorSetLayout(device_, p.set_layout_, nullptr);
        p.set_layout_ = VK_NULL_HANDLE;
        return fail(("The pipeline layout of " + name + " could not be made").c_str(), r);
    }
    VkShaderModuleCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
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
    cci.stage.pName = "main";
    cci.layout = p.layout_;
    cci.flags = VK_PIPELINE_CREATE_DISPATCH_BASE_BIT;
    r = vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cci, nullptr, &p.pipeline_);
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
    b.ctx_ = this;
    ++open_batches_;
    return b;
}

Result<Ticket> Context::submit(Batch&& batch, const SubmitSync& sync) {
    if (!batch.ctx_ || batch.cmd_ == VK_NULL_HANDLE) return Err{"An empty GPU batch can't be submitted."};
    collect();
    VkCommandBuffer cmds[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    uint32_t n = 0;
    if (setup_ != VK_NULL_HANDLE) {
        VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        vkCmdPipelineBarrier(setup_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb,
                             0, nullptr, 0, nullptr);
        vkEndCommandBuffer(setup_);
        cmds[n++] = setup_;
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
    const uint64_t serial = ++submitted_;
    pending_.push_back(Pending{serial, fence, {cmds[0], n > 1 ? cmds[1] : VK_NULL_HANDLE}});
    // The batch's arenas and descriptor pools live until this submission has finished.
    --open_batches_;
    batch.ctx_ = nullptr;
    auto arenas = std::make_shared<std::vector<Buffer>>(std::move(batch.arenas_));
    std::vector<VkDescriptorPool> pools = std::move(batch.pools_);
    VkDevice dev = device_;
    deletions_.push_back(Deletion{serial, [this, dev, arenas, pools]() mutable {
                                      for (VkDescriptorPool p : pools) vkDestroyDescriptorPool(dev, p, nullptr);
                                      live_pools_ -= pools.size();
                                      arenas->clear();
                                  }});
    return Ticket{serial};
}

Result<std::vector<std::byte>> Context::read_back(const Buffer& src) {
    auto staged = create_buffer(src.size(), MemoryKind::readback);
    if (!staged) return Err{staged.error()};
    auto batch = begin();
    if (!batch) return Err{batch.error()};
    batch->barrier();
    batch->copy_buffer(src, *staged, src.size());
    auto t = submit(std::move(*batch));
    if (!t) return Err{t.error()};
    if (auto s = wait(*t); !s) return Err{s.error()};
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = staged->memory_;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(device_, 1, &range);
    std::vector<std::byte> out(src.size());
    std::memcpy(out.data(), staged->mapped(), src.size());
    return out;
}

Result<std::vector<std::byte>> Context::read_back_image(const Image& src) {
    uint64_t texel = src.format() == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
    const uint64_t size = uint64_t(src.width()) * src.height() * texel;
    auto staged = create_buffer(size, MemoryKind::readback);
    if (!staged) return Err{staged.error()};
    auto batch = begin();
    if (!batch) return Err{batch.error()};
    batch->barrier();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {src.width(), src.height(), 1};
    vkCmdCopyImageToBuffer(batch->cmd(), src.handle(), VK_IMAGE_LAYOUT_GENERAL, staged->handle(), 1, &region);
    auto t = submit(std::move(*batch));
    if (!t) return Err{t.error()};
    if (auto s = wait(*t); !s) return Err{s.error()};
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = staged->memory_;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(device_, 1, &range);
    std::vector<std::byte> out(size);
    std::memcpy(out.data(), staged->mapped(), size);
    return out;
}

// ---- batch ----

Batch::Batch(Batch&& o) noexcept { *this = std::move(o); }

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
    const bool has_uniform = !kinds.empty() && (kinds[0] == BindingKind::uniform || kinds[0] == BindingKind::record);
    const bool as_storage = has_uniform && kinds[0] == BindingKind::record;
    if (resources.size() + (has_uniform ? 1 : 0) != kinds.size())
        return Err{"The pass " + p.name_ + " got the wrong number of bindings."};
    if (groups_x > c.limits_.max_groups_x || uint64_t(first_y) + groups_y > c.limits_.max_groups_y)
        return Err{"The pass " + p.name_ + " is larger than the GPU can dispatch."};

    VkBuffer ubuf = VK_NULL_HANDLE;
    uint64_t uoff = 0;
    uint64_t usize = std::max<uint64_t>(16, uniform.size());
    if (has_uniform) {
        if (usize > (as_storage ? c.limits_.max_storage_range : c.limits_.max_uniform_range))
            return Err{"A uniform record is too large for the GPU."};
        uint64_t off = align_up(arena_used_, std::max(c.limits_.uniform_align, c.limits_.storage_align));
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
    vkUpdateDescriptorSets(c.device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline_);
    vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout_, 0, 1, &set, 0, nullptr);
    if (groups_x > 0 && groups_y > 0) {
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

void Batch::barrier_after_graphics() {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                         &mb, 0, nullptr, 0, nullptr);
}

void Batch::copy_buffer(const Buffer& src, const Buffer& dst, uint64_t size) {
    VkBufferCopy region{0, 0, std::min({size, src.size(), dst.size()})};
    vkCmdCopyBuffer(cmd_, src.handle(), dst.handle(), 1, &region);
}

void Batch::fill_buffer(const Buffer& dst, uint32_t value) {
    vkCmdFillBuffer(cmd_, dst.handle(), 0, VK_WHOLE_SIZE, value);
}

}  // namespace qm::vk
