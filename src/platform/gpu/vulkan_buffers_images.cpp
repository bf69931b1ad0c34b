// Buffers and images of the Vulkan layer: making them, filling them, reading them back, and
// handing them to the deferred-deletion queue when they are dropped.
#include <algorithm>
#include <cstring>

#include "platform/gpu/vulkan.h"
#include "platform/gpu/vulkan_internal.h"

namespace qm::vk {

using detail::align_up;
using detail::fail;
using detail::mib;

// Makes buffers and images with their memory, moves bytes between host and GPU, and gives the
// objects up through deferred deletion. Mapped memory is written directly; everything else goes
// through a staging buffer whose copy is recorded in the shared set-up command buffer, setup_,
// ahead of the next submission's work. An image write is split in two: begin picks the
// destination, fill copies rows, and end records the layout change or the copy. Reading back is
// the one path here that submits a batch and waits for it. Moves are built on these swaps, so a
// handle has one owner at a time.
void Buffer::swap(Buffer& o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(buffer_, o.buffer_);
    std::swap(memory_, o.memory_);
    std::swap(size_, o.size_);
    std::swap(mapped_, o.mapped_);
    std::swap(kind_, o.kind_);
}

// Hands the raw handles to the deferred queue by value, since this object may be gone or reused
// when they are destroyed. Calling it again does nothing, because the handles are cleared below.
// It also cleans up a buffer that create_buffer gave up halfway.
void Buffer::reset() {
    if (ctx_ && buffer_ != VK_NULL_HANDLE) {
        VkDevice dev = ctx_->device_;
        VkBuffer b = buffer_;
        VkDeviceMemory m = memory_;
        Context* c = ctx_;
        ctx_->defer([dev, b, m, c] {
            vkDestroyBuffer(dev, b, nullptr);
            // Memory is null when allocation failed after the buffer was made. live_memories_ was
            // not raised in that case, so it must not be lowered either.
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
    std::swap(mapped_, o.mapped_);
    std::swap(row_pitch_, o.row_pitch_);
    std::swap(written_, o.written_);
}

// Works as Buffer::reset does, with a view besides. The view goes before the image it refers to,
// and the image before its memory; a null view, left by a creation that failed early, is ignored
// by Vulkan. Freeing the memory also ends its mapping.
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
    mapped_ = nullptr;
    row_pitch_ = 0;
    written_ = false;
}

namespace {
thread_local bool skip_zero_fill = false;  // set by staging(size, false) around its create_buffer
}  // namespace

// Checks the size, makes the buffer, finds and binds memory, then zeroes it. From the moment ctx_
// is set, an early error return drops `b`, whose destructor defers the destruction of whatever was
// made so far, so the error paths need no clean-up of their own.
Result<Buffer> Context::create_buffer(uint64_t size, MemoryKind kind, VkBufferUsageFlags usage) {
    if (size == 0) return Err{"A GPU buffer can't be empty."};
    // vkCmdFillBuffer writes whole 4-byte words, so a rounded size lets the zero fill reach the
    // last byte. A request for 20 bytes makes a buffer of 32, while size() still reports 20.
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
            // Cached memory makes host reads fast but isn't offered everywhere, so it is a wish:
            // the search below tries it first and then does without.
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
    // A device buffer is never mapped, so as a last resort any memory type the buffer allows will
    // do. Host buffers have no such fallback, because they must be visible and coherent.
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
    // Counted as soon as the memory exists, before the steps that can still fail, because reset
    // lowers the count whenever memory_ is set.
    ++live_memories_;
    vkBindBufferMemory(device_, b.buffer_, b.memory_, 0);
    if (kind == MemoryKind::device) {
        // setup_recording must succeed before setup_ is used. The fill is only recorded here; it
        // runs with the next submission.
        if (auto s = setup_recording(); !s) return Err{s.error()};
        vkCmdFillBuffer(setup_, b.buffer_, 0, VK_WHOLE_SIZE, 0);
    } else {
        // The mapping is kept until the memory is freed, so mapped() stays valid for the buffer's
        // life, also across moves.
        r = vkMapMemory(device_, b.memory_, 0, VK_WHOLE_SIZE, 0, &b.mapped_);
        if (r != VK_SUCCESS) return fail("A GPU buffer could not be mapped", r);
        if (!skip_zero_fill) std::memset(b.mapped_, 0, alloc_size);
    }
    return b;
}

// Makes one of two kinds of image. The usual one has optimal tiling and is moved to GENERAL, and
// cleared where its usage allows, by set-up work recorded here. One written in place has linear
// tiling in mapped memory, and nothing is recorded for it until end_image_write.
Result<Image> Context::create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                                    bool host_written) {
    if (width == 0 || height == 0) return Err{"A GPU image can't be empty."};
    if (width > limits_.max_image_2d || height > limits_.max_image_2d)
        return Err{"The GPU can't hold an image of " + std::to_string(width) + " × " + std::to_string(height) +
                   " pixels (its largest side is " + std::to_string(limits_.max_image_2d) + ")."};
    // In place only where rows in host memory are as quick to read as any layout: on the processor.
    bool in_place = false;
    if (host_written && on_cpu_) {
        VkFormatProperties fp{};
        vkGetPhysicalDeviceFormatProperties(physical_, format, &fp);
        // Linear tiling often supports fewer uses than optimal tiling, so the features this usage
        // relies on must all be there. An image that is sampled and used as storage needs both
        // bits; if one is missing, it gets optimal tiling.
        VkFormatFeatureFlags need = 0;
        if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) need |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
        if (usage & VK_IMAGE_USAGE_STORAGE_BIT) need |= VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
        in_place = (fp.linearTilingFeatures & need) == need;
    }
    VkImageCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {width, height, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = in_place ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Rows the host writes before the image's first use keep their content into GENERAL.
    ici.initialLayout = in_place ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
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
    // The limit is checked against the driver's figure, which can exceed width × height × texel
    // bytes through padding and alignment.
    if (req.size > limits_.max_allocation)
        return Err{"The GPU can't hold an image of " + mib(req.size) + "."};
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int32_t type = in_place ? memory_type(req.memoryTypeBits, host) : -1;
    // No command refers to this image yet, so it can be destroyed at once. The handle is cleared
    // so that reset doesn't destroy it a second time, and the repeated call passes host_written as
    // false, so it can't come back here.
    if (in_place && type < 0) {
        // No mapped memory for it after all: the usual image, written through staging.
        vkDestroyImage(device_, img.image_, nullptr);
        img.image_ = VK_NULL_HANDLE;
        img.ctx_ = nullptr;
        return create_image(width, height, format, usage, false);
    }
    if (type < 0) type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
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
    if (in_place) {
        r = vkMapMemory(device_, img.memory_, 0, VK_WHOLE_SIZE, 0, &img.mapped_);
        if (r != VK_SUCCESS) {
            img.mapped_ = nullptr;
            return fail("A GPU image could not be mapped", r);
        }
        VkImageSubresource sub{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(device_, img.image_, &sub, &layout);
        // Rows need not start at the beginning of the memory or follow each other tightly, so both
        // the offset and the pitch come from the driver. From here on mapped_ points at the first
        // texel. Unmapping goes by the memory handle, so the original pointer isn't needed again.
        img.mapped_ = static_cast<std::byte*>(img.mapped_) + layout.offset;
        img.row_pitch_ = layout.rowPitch;
    }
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
    // An image written in place moves to GENERAL once its rows are written (end_image_write).
    if (in_place) return img;
    if (auto s = setup_recording(); !s) return Err{s.error()};
    VkImageMemoryBarrier ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    ib.srcAccessMask = 0;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    // UNDEFINED lets the driver drop the old content, which a new image doesn't have. For the same
    // reason the barrier has nothing to wait for.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img.image_;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(setup_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &ib);
    // vkCmdClearColorImage requires transfer-destination usage. An image without it, such as one
    // made with output_usage, has undefined content until something writes it.
    if (usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) {
        // Start from zeros, like buffers.
        VkClearColorValue zero{};
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(setup_, img.image_, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        // An upload may be recorded in the same set-up commands. Without this barrier the clear
        // could land after that copy and wipe it.
        VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(setup_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
    }
    return img;
}

// The flag is put back after the call, whether or not the buffer could be made, so later buffers
// of this thread are zero-filled again. Pass false only when every byte will be written.
Result<Buffer> Context::staging(uint64_t size, bool zero) {
    skip_zero_fill = !zero;
    Result<Buffer> b = create_buffer(size, MemoryKind::upload);
    skip_zero_fill = false;
    return b;
}

Status Context::write_buffer(const Buffer& dst, uint64_t offset, std::span<const std::byte> bytes) {
    if (bytes.empty()) return ok_status();
    // Comparing with the space left avoids an overflow in offset + size, and testing the offset
    // first keeps the subtraction from wrapping. For a buffer of 100 bytes and offset 90, 10 bytes
    // fit and 20 are refused.
    if (offset > dst.size() || bytes.size() > dst.size() - offset)
        return Err{"A write went past the end of a GPU buffer."};
    // Mapped memory changes at once, not in step with submissions, so the caller must not
    // overwrite bytes that running GPU work still reads.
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
    auto w = begin_image_write(dst);
    if (!w) return Err{w.error()};
    // The size must be checked here, because fill returns silently when it doesn't match.
    if (bytes.size() != w->bytes()) return Err{"The picture's size doesn't match its GPU image."};
    w->fill(bytes);
    return end_image_write(std::move(*w));
}

// The returned write keeps a pointer to `dst`, so the image must neither move nor be destroyed
// before end_image_write. An RGBA16F image of 1920 × 1080 has rows of 1920 × 8 = 15360 bytes,
// 16588800 in all.
Result<ImageWrite> Context::begin_image_write(const Image& dst) {
    uint64_t texel = 0;
    switch (dst.format()) {
        case VK_FORMAT_R16G16B16A16_SFLOAT: texel = 8; break;
        case VK_FORMAT_R8G8B8A8_UNORM: texel = 4; break;
        case VK_FORMAT_R32G32B32A32_SFLOAT: texel = 16; break;
        default: return Err{"This image format can't be written."};
    }
    ImageWrite w;
    w.image_ = &dst;
    w.row_bytes_ = uint64_t(dst.width()) * texel;
    w.rows_ = dst.height();
    if (dst.mapped_) {
        // The mark is set when the write begins, not when it ends, so a second write is refused
        // even while the first is still being filled.
        if (dst.written_) return Err{"A picture written in place can't be written again."};
        dst.written_ = true;
        w.dst_ = static_cast<std::byte*>(dst.mapped_);
        w.row_pitch_ = dst.row_pitch_;
        return w;
    }
    // Every byte is written by fill: no zero fill first.
    auto st = staging(w.row_bytes_ * w.rows_, false);
    if (!st) return Err{st.error()};
    // The pointer outlives the move of the buffer below, since moving hands over the mapping along
    // with the memory.
    w.dst_ = static_cast<std::byte*>(st->mapped());
    // Staged rows are packed tightly, which lets fill_rows copy them as one block and matches the
    // copy in end_image_write.
    w.row_pitch_ = w.row_bytes_;
    w.staging_ = std::move(*st);
    return w;
}

void ImageWrite::fill(std::span<const std::byte> pixels) const { fill_rows(pixels, 0, rows_); }

// `pixels` is the whole picture even when a few rows are copied, as both offsets count from row 0.
// Threads may share a write if their row ranges don't overlap, for nothing but the destination
// bytes changes. A finished write, a wrong size or a first row past the end copies nothing and
// reports nothing.
void ImageWrite::fill_rows(std::span<const std::byte> pixels, uint32_t first, uint32_t count) const {
    if (!dst_ || pixels.size() != bytes() || first >= rows_) return;
    // Rows past the end are cut off: with 1080 rows, first 1000 and count 200 give 80. This also
    // keeps first + count below from overflowing.
    count = std::min(count, rows_ - first);
    if (row_pitch_ == row_bytes_) {
        std::memcpy(dst_ + first * row_bytes_, pixels.data() + first * row_bytes_, count * row_bytes_);
        return;
    }
    // Padded rows are copied one by one. With rows of 400 bytes and a pitch of 448, row 3 is read
    // at 1200 and written at 1344.
    for (uint32_t y = first; y < first + count; ++y)
        std::memcpy(dst_ + y * row_pitch_, pixels.data() + y * row_bytes_, row_bytes_);
}

// Records what makes the pixels usable by the GPU: a layout change for an image written in place,
// a copy for a staged one. The host's copying must be over by now; the check below sees whether
// the write was begun and not yet ended, not whether rows were filled.
Status Context::end_image_write(ImageWrite&& w) {
    if (!w.image_ || !w.dst_) return Err{"The picture was not written to its GPU image."};
    const Image& dst = *w.image_;
    if (auto s = setup_recording(); !s) return s;
    if (!w.staging_) {
        // The host's rows become visible to the GPU in GENERAL.
        VkImageMemoryBarrier ib{};
        ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        ib.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
        ib.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
        // PREINITIALIZED keeps the rows the host wrote, where UNDEFINED would allow them to be
        // lost. An image can leave this layout but not return to it.
        ib.oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
        ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.image = dst.handle();
        ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(setup_, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &ib);
        // A null dst_ marks the write as ended: a further fill does nothing and a second
        // end_image_write fails.
        w.dst_ = nullptr;
        return ok_status();
    }
    VkBufferImageCopy region{};
    // Zero means that the buffer's rows are as wide as the image extent, which is how the staging
    // buffer was filled.
    region.bufferRowLength = 0;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {dst.width(), dst.height(), 1};
    vkCmdCopyBufferToImage(setup_, w.staging_.handle(), dst.handle(), VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    w.staging_.reset();  // its deletion waits for the submission that copies it
    w.dst_ = nullptr;
    return ok_status();
}

// Copies into a mapped buffer with a batch of its own and blocks until that has finished, so it is
// costly inside a frame. An empty source fails in create_buffer, which refuses size 0. On an error
// return, the buffer and the batch are released by their destructors.
Result<std::vector<std::byte>> Context::read_back(const Buffer& src) {
    auto staged = create_buffer(src.size(), MemoryKind::readback);
    if (!staged) return Err{staged.error()};
    auto batch = begin();
    if (!batch) return Err{batch.error()};
    // Makes compute and transfer writes of earlier submissions visible to the copy; without it the
    // copy could read old content.
    batch->barrier();
    batch->copy_buffer(src, *staged, src.size());
    auto t = submit(std::move(*batch));
    if (!t) return Err{t.error()};
    // The host may look at the bytes only after this wait, as submit returns before the GPU has
    // done the copy.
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
    // The source needs VK_IMAGE_USAGE_TRANSFER_SRC_BIT, which output_usage has and camera_usage
    // lacks. With bufferRowLength left at zero, the rows arrive without padding, so the buffer can
    // be copied out in one piece.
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

}  // namespace qm::vk
