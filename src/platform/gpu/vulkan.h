// Thin layer over Vulkan: one device and queue, buffers, images, compute pipelines, submissions
// with fences, read-back, one deferred-deletion queue, and the texture-registry interface.
//
// Everything here is used from the user-interface thread only (the texture registry excepted,
// which carries its own read-write lock). Works headless and with a window surface:
//   - headless: Context::create({}).
//   - with a window: put the surface's instance extensions in `instance_extensions`, "VK_KHR_swapchain"
//     in `device_extensions`, and a `make_surface` callback (e.g. glfwCreateWindowSurface); the
//     chosen queue family then supports presenting to that surface, and the Context destroys the
//     surface before the instance.
// Images made here are kept in VK_IMAGE_LAYOUT_GENERAL for their whole life (sample them in
// GENERAL). All work goes through Context::submit, which first runs the pending set-up work
// (zero fills, uploads, layout changes) of resources made since the last submission.
#pragma once
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qm::vk {

class Context;

struct ContextInit {
    std::string app_name = "Quillmoor";
    // Extra instance extensions (a window surface's) and device extensions ("VK_KHR_swapchain").
    std::vector<std::string> instance_extensions;
    std::vector<std::string> device_extensions;
    // Khronos validation layer when it is installed. Defaults to on in debug builds and when the
    // environment has QM_VK_VALIDATION=1; QM_VK_VALIDATION=0 turns it off.
    bool validation = default_validation();
    // Called once the instance exists; returns the surface the queue must be able to present to.
    std::function<Result<VkSurfaceKHR>(VkInstance)> make_surface;

    static bool default_validation();
};

// What the device can hold; checked before buffers and images are made. All sizes in bytes.
struct Limits {
    uint64_t max_buffer_size = 0;        // largest single buffer
    uint64_t max_storage_range = 0;      // largest storage buffer binding
    uint64_t max_uniform_range = 0;      // largest uniform buffer binding
    uint64_t max_allocation = 0;         // largest single memory allocation
    uint64_t device_memory = 0;          // size of the largest device-local heap
    uint64_t max_allocations_count = 0;  // memory allocations the device holds at once
    uint32_t max_image_2d = 0;           // largest width or height of a 2D image
    uint32_t max_groups_x = 0;           // largest compute dispatch per dimension
    uint32_t max_groups_y = 0;
    uint64_t uniform_align = 256;        // offset alignment of uniform bindings
    uint64_t storage_align = 256;        // offset alignment of storage bindings
};

enum class MemoryKind {
    device,    // device-local; zero-filled by the next submission
    upload,    // host-visible and coherent, mapped for its whole life; zero-filled at creation
    readback,  // host-visible (cached when possible), mapped; zero-filled at creation
};

// A buffer and its memory. Move-only; dropping it hands it to the deferred-deletion queue, so it
// is destroyed only after every submission made so far has finished.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept { swap(o); }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            reset();
            swap(o);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { reset(); }

    void reset();
    explicit operator bool() const { return buffer_ != VK_NULL_HANDLE; }
    VkBuffer handle() const { return buffer_; }
    uint64_t size() const { return size_; }
    // Host pointer for upload and readback buffers, null for device buffers.
    void* mapped() const { return mapped_; }
    MemoryKind kind() const { return kind_; }

private:
    friend class Context;
    void swap(Buffer& o) noexcept;
    Context* ctx_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    uint64_t size_ = 0;
    void* mapped_ = nullptr;
    MemoryKind kind_ = MemoryKind::device;
};

// A 2D image (one layer, one mip level) with its default view, in VK_IMAGE_LAYOUT_GENERAL.
class Image {
public:
    Image() = default;
    Image(Image&& o) noexcept { swap(o); }
    Image& operator=(Image&& o) noexcept {
        if (this != &o) {
            reset();
            swap(o);
        }
        return *this;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() { reset(); }

    void reset();
    explicit operator bool() const { return image_ != VK_NULL_HANDLE; }
    VkImage handle() const { return image_; }
    VkImageView view() const { return view_; }
    VkFormat format() const { return format_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // An image the host writes in place (see Context::create_image): its rows and their pitch.
    bool host_written() const { return mapped_ != nullptr; }

private:
    friend class Context;
    void swap(Image& o) noexcept;
    Context* ctx_ = nullptr;
    VkImage image_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    void* mapped_ = nullptr;
    uint64_t row_pitch_ = 0;
    mutable bool written_ = false;  // in place: written once, since the GPU may read it from then on
};

// A whole image's write in two halves, so that the copying of the pixels can leave the
// user-interface thread: Context::begin_image_write, then fill on any thread (it touches host
// memory only), then Context::end_image_write on the user-interface thread once fill returned.
class ImageWrite {
public:
    // Copies tightly packed rows (the image's width × texel bytes each, every row) into place.
    void fill(std::span<const std::byte> pixels) const;
    // The same for rows [first, first + count) only, so that threads can share the work.
    void fill_rows(std::span<const std::byte> pixels, uint32_t first, uint32_t count) const;
    uint64_t bytes() const { return row_bytes_ * rows_; }
    uint32_t rows() const { return rows_; }

private:
    friend class Context;
    const Image* image_ = nullptr;
    std::byte* dst_ = nullptr;
    uint64_t row_pitch_ = 0;
    uint64_t row_bytes_ = 0;
    uint32_t rows_ = 0;
    Buffer staging_;  // empty when the image is written in place
};

// The camera texture: RGBA16F, sampled, written by Context::write_image.
inline constexpr VkFormat camera_format = VK_FORMAT_R16G16B16A16_SFLOAT;
inline constexpr VkImageUsageFlags camera_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
// The output texture: RGBA8 unorm, written by a compute pass, sampled by the window.
inline constexpr VkFormat output_format = VK_FORMAT_R8G8B8A8_UNORM;
inline constexpr VkImageUsageFlags output_usage =
    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

// Descriptor kinds of a compute pipeline's set 0, binding i = kinds[i].
enum class BindingKind {
    uniform,        // uniform buffer (from the batch's uniform arena)
    // The same record from the arena, read as a storage buffer. Lavapipe 22 compiles a new shader
    // for every dispatch whose uniform values steer a branch, and never frees it: records that
    // change from one dispatch to the next go this way.
    record,
    storage,        // storage buffer
    sampled_image,  // texture2D read with texelFetch (no sampler)
    storage_image,  // image2D (rgba8) written with imageStore
};

class ComputePipeline {
public:
    ComputePipeline() = default;
    ComputePipeline(ComputePipeline&& o) noexcept { swap(o); }
    ComputePipeline& operator=(ComputePipeline&& o) noexcept {
        if (this != &o) {
            reset();
            swap(o);
        }
        return *this;
    }
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;
    ~ComputePipeline() { reset(); }

    void reset();
    explicit operator bool() const { return pipeline_ != VK_NULL_HANDLE; }
    const std::string& name() const { return name_; }
    const std::vector<BindingKind>& layout() const { return kinds_; }

private:
    friend class Context;
    friend class Batch;
    void swap(ComputePipeline& o) noexcept;
    Context* ctx_ = nullptr;
    std::string name_;
    std::vector<BindingKind> kinds_;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// A binding for a dispatch: a whole buffer or an image's default view.
using Resource = std::variant<const Buffer*, const Image*>;

// Number of a submission; Context::done tells whether its fence has signalled.
struct Ticket {
    uint64_t serial = 0;  // 0: nothing was submitted (always done)
};

// Semaphores for a submission that takes part in presenting.
struct SubmitSync {
    std::vector<VkSemaphore> wait;
    std::vector<VkPipelineStageFlags> wait_stages;
    std::vector<VkSemaphore> signal;
};

// One command buffer being recorded, with its own uniform arena and descriptor pools (released
// with it once its submission has finished). Get one from Context::begin, hand it to submit.
class Batch {
public:
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();  // a batch never submitted is released unrun

    VkCommandBuffer cmd() const { return cmd_; }

    // Records one compute dispatch: `uniform` goes to binding 0 (when the pipeline's binding 0 is
    // a uniform or a record), resources fill the following bindings in order. Fails with a sentence when the
    // resources do not match the pipeline's layout or a uniform arena cannot be made.
    // `first_y` starts the dispatch at that row of groups (gl_GlobalInvocationID counts from it).
    Status dispatch(const ComputePipeline& pipeline, std::span<const std::byte> uniform,
                    std::span<const Resource> resources, uint32_t groups_x, uint32_t groups_y,
                    uint32_t first_y = 0);
    // Compute and transfer writes so far become visible to later compute and transfer work.
    void barrier();
    // Compute writes so far become visible to fragment shaders (the window drawing the output).
    void barrier_to_graphics();
    // Fragment shaders so far (the window drawing an image) finish before later compute work
    // writes to what they read.
    void barrier_after_graphics();
    void copy_buffer(const Buffer& src, const Buffer& dst, uint64_t size);
    // Number of dispatches recorded.
    uint32_t dispatches() const { return dispatches_; }

private:
    friend class Context;
    Batch() = default;
    Context* ctx_ = nullptr;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    std::vector<Buffer> arenas_;
    uint64_t arena_used_ = 0;
    std::vector<VkDescriptorPool> pools_;
    uint32_t pool_left_ = 0;
    uint32_t dispatches_ = 0;
};

// The window toolkit's registry of native textures that the GUI draws (ImGui's ImTextureID).
// Its lock is shared while the toolkit draws; register and unregister take it exclusively.
using TextureId = void*;

class TextureRegistry {
public:
    virtual ~TextureRegistry() = default;
    // Registers an image view (layout GENERAL) for drawing with linear filtering. Caller holds
    // the write lock.
    virtual Result<TextureId> register_texture(VkImageView view) = 0;
    // Forgets an id; called exactly once per registered id, with the write lock held. The
    // implementation defers destroying its own objects through Context::defer.
    virtual void unregister_texture(TextureId id) = 0;

    std::shared_mutex& lock() { return lock_; }

private:
    std::shared_mutex lock_;
};

// What a context holds at one moment, to check that repeated work gives back what it takes.
struct Held {
    uint64_t memories = 0;          // device memory allocations (buffers and images)
    uint64_t descriptor_pools = 0;  // of batches not yet released
    uint64_t command_buffers = 0;
    uint64_t submissions = 0;       // not yet seen finished
    uint64_t deletions = 0;         // waiting in the deferred-deletion queue
    bool operator==(const Held&) const = default;
};

class Context {
public:
    static Result<std::unique_ptr<Context>> create(const ContextInit& init = {});
    ~Context();  // waits for the device, runs every deferred deletion, destroys surface and instance
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    VkInstance instance() const { return instance_; }
    VkPhysicalDevice physical_device() const { return physical_; }
    VkDevice device() const { return device_; }
    VkQueue queue() const { return queue_; }
    uint32_t queue_family() const { return family_; }
    VkSurfaceKHR surface() const { return surface_; }  // VK_NULL_HANDLE when headless
    const Limits& limits() const { return limits_; }
    const std::string& device_name() const { return device_name_; }
    // A device that runs on the processor (lavapipe): long submissions hold up the window.
    bool runs_on_cpu() const { return on_cpu_; }
    bool validation_on() const { return validation_on_; }
    // Validation errors reported so far (tests expect none).
    uint64_t validation_errors() const { return *validation_errors_; }
    int32_t memory_type(uint32_t type_bits, VkMemoryPropertyFlags want) const;

    // A zero-filled buffer. Device buffers get storage and transfer usages besides `usage`;
    // upload buffers transfer-source, readback buffers transfer-destination. Sizes past the
    // device's limits fail with a sentence.
    Result<Buffer> create_buffer(uint64_t size, MemoryKind kind, VkBufferUsageFlags usage = 0);
    // A 2D image with its default view, moved to GENERAL by the next submission. `host_written`:
    // an image that is written whole by the host, once (write_image, begin_image_write); on a
    // device that runs on the processor it then lies in mapped memory in rows and is written in
    // place, with no staging copy and no zero fill (it is undefined until written).
    Result<Image> create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                               bool host_written = false);
    // Stages bytes for a buffer or a whole image; the copy runs before the next submission's work.
    Status write_buffer(const Buffer& dst, uint64_t offset, std::span<const std::byte> bytes);
    Status write_image(const Image& dst, std::span<const std::byte> bytes);
    // write_image in halves (ImageWrite). The image must not be used by any work submitted
    // before end_image_write.
    Result<ImageWrite> begin_image_write(const Image& dst);
    Status end_image_write(ImageWrite&& write);

    Result<ComputePipeline> create_compute_pipeline(const std::string& name, std::span<const uint32_t> spirv,
                                                    std::vector<BindingKind> layout);

    Result<Batch> begin();
    // Submits the pending set-up work and the batch, behind one fence.
    Result<Ticket> submit(Batch&& batch, const SubmitSync& sync = {});
    // Whether the submission's fence has signalled (runs finished deletions as a side effect).
    bool done(Ticket t);
    // Blocks until the submission has finished.
    Status wait(Ticket t);
    Status wait_idle();
    // Copies a buffer's whole content to the host, waiting for the GPU.
    Result<std::vector<std::byte>> read_back(const Buffer& src);
    Result<std::vector<std::byte>> read_back_image(const Image& src);  // tightly packed rows

    // Destroys raw objects once every submission made so far (and the next one, which may
    // already record them) has finished.
    void defer(std::function<void()> destroy);
    // Runs the deletions whose submissions have finished.
    void collect();
    // Ticket of the last submission.
    Ticket last_submitted() const { return Ticket{submitted_}; }
    Held held() const;

private:
    Context() = default;
    // The steps of create, in order.
    Status make_instance(const ContextInit& init, uint32_t api);
    void watch_validation();
    Status choose_device(const std::vector<std::string>& extensions);
    void read_limits(uint32_t api);
    Status open_device(const std::vector<std::string>& extensions);

    friend class Buffer;
    friend class Image;
    friend class ComputePipeline;
    friend class Batch;
    Status setup_recording();
    void poll_fences();
    Result<Buffer> staging(uint64_t size, bool zero = true);

    struct Pending {
        uint64_t serial;
        VkFence fence;
        VkCommandBuffer cmds[2];
    };
    struct Deletion {
        uint64_t after;  // run once this serial has finished
        std::function<void()> destroy;
    };

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t family_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_{};
    Limits limits_;
    std::string device_name_;
    bool on_cpu_ = false;
    bool validation_on_ = false;
    std::unique_ptr<uint64_t> validation_errors_ = std::make_unique<uint64_t>(0);

    VkCommandBuffer setup_ = VK_NULL_HANDLE;  // pending set-up work, if any
    uint64_t submitted_ = 0;                   // serial of the last submission
    uint64_t finished_ = 0;                    // every serial up to this has finished
    std::deque<Pending> pending_;
    std::deque<Deletion> deletions_;
    uint32_t open_batches_ = 0;
    uint64_t live_memories_ = 0;
    uint64_t live_pools_ = 0;
    uint64_t live_commands_ = 0;
};

}  // namespace qm::vk
