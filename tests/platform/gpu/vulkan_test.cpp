// The Vulkan layer on the test device: buffers, dispatch, read-back and deferred deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/gpu/gpu_timer.h"
#include "platform/gpu/shader_compile.h"
#include "platform/gpu/vulkan.h"

namespace qm::vk {
namespace {

// Runs real GPU work through one Vulkan context that the tests share. The context sits in a static
// slot, is created with validation switched on by the first call of ctx(), and is closed by a test
// environment after the last test. A typical test creates buffers, records a dispatch into a
// batch, submits it for a ticket, waits on that ticket and reads the result back. Several tests
// end by checking that the validation layer has counted no errors.
std::unique_ptr<Context>& ctx_slot() {
    static std::unique_ptr<Context> c;
    return c;
}

Context& ctx() {
    // A reference to the slot itself, so that the assignment below fills it for later calls and
    // for CloseContext.
    auto& c = ctx_slot();
    if (!c) {
        ContextInit init;
        init.validation = true;
        auto r = Context::create(init);
        if (!r) ADD_FAILURE() << r.error();
        else c = std::move(*r);
    }
    return *c;
}

// The driver's own exit handlers may run before static destructors, so the device is closed
// while the program still runs.
struct CloseContext : ::testing::Environment {
    void TearDown() override { ctx_slot().reset(); }
};
// The initialiser runs before main, which registers the environment in time; GoogleTest takes
// ownership of the object. The variable exists only to make the call happen.
[[maybe_unused]] const auto* close_context = ::testing::AddGlobalTestEnvironment(new CloseContext);

// Multiplies the first n floats by a factor taken from the uniform block. Invocations are numbered
// in rows of 8. Those beyond n return, and so do columns from 8 on, whose numbers would repeat
// those of the next row if more than one group ran side by side.
const char* doubler = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(std140, binding = 0) uniform U { uint n; float factor; } u;
layout(std430, binding = 1) readonly buffer Src { float src[]; };
layout(std430, binding = 2) buffer Dst { float dst[]; };
void main() {
    uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * 8u;
    if (gl_GlobalInvocationID.x >= 8u || i >= u.n) return;
    dst[i] = src[i] * u.factor;
}
)";

TEST(GpuVulkan, NewBuffersAreZeroAndWritesReadBack) {
    auto b = ctx().create_buffer(40, MemoryKind::device);
    ASSERT_TRUE(b) << b.error();
    auto bytes = ctx().read_back(*b);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), 40u);
    for (std::byte v : *bytes) EXPECT_EQ(v, std::byte{0});
    std::vector<float> vals = {1, 2, 3, 4};
    // Byte offset 8 is float 2, so the four values land in floats 2 to 5 and those around them
    // stay zero.
    ASSERT_TRUE(ctx().write_buffer(*b, 8, std::as_bytes(std::span(vals))));
    bytes = ctx().read_back(*b);
    ASSERT_TRUE(bytes);
    float got[10];
    std::memcpy(got, bytes->data(), 40);
    EXPECT_EQ(got[0], 0.0f);
    EXPECT_EQ(got[2], 1.0f);
    EXPECT_EQ(got[5], 4.0f);
    EXPECT_EQ(ctx().validation_errors(), 0u);
}

TEST(GpuVulkan, DispatchRunsTheShaderAndDeletionWaitsForTheFence) {
    auto spirv = compile_glsl(doubler, ShaderStage::compute, "doubler");
    ASSERT_TRUE(spirv) << spirv.error();
    auto pipe = ctx().create_compute_pipeline("doubler", *spirv,
                                              {BindingKind::uniform, BindingKind::storage, BindingKind::storage});
    ASSERT_TRUE(pipe) << pipe.error();
    std::vector<float> vals(20);
    for (int i = 0; i < 20; ++i) vals[i] = float(i);
    auto src = ctx().create_buffer(80, MemoryKind::device);
    auto dst = ctx().create_buffer(80, MemoryKind::device);
    ASSERT_TRUE(src && dst);
    ASSERT_TRUE(ctx().write_buffer(*src, 0, std::as_bytes(std::span(vals))));
    // n and factor sit at offsets 0 and 4, as in the shader's std140 block, and the padding brings
    // the struct to 16 bytes.
    struct {
        uint32_t n;
        float factor;
        uint32_t pad[2];
    } u{20, 2.5f, {0, 0}};
    auto batch = ctx().begin();
    ASSERT_TRUE(batch);
    // The order follows the bindings: src is 1 and dst is 2. The uniform at binding 0 is passed as
    // bytes, not as a resource.
    Resource res[] = {&*src, &*dst};
    ASSERT_TRUE(batch->dispatch(*pipe, std::as_bytes(std::span(&u, 1)), res, 1, 3));
    // Wrong bindings are a sentence, not a crash.
    Resource one[] = {&*src};
    // The refused dispatch must leave the batch usable, because the batch is submitted next with
    // the first dispatch in it.
    EXPECT_FALSE(batch->dispatch(*pipe, std::as_bytes(std::span(&u, 1)), one, 1, 1));
    auto t = ctx().submit(std::move(*batch));
    ASSERT_TRUE(t);
    src->reset();  // still in use: must survive until the fence
    ASSERT_TRUE(ctx().wait(*t));
    EXPECT_TRUE(ctx().done(*t));
    auto out = ctx().read_back(*dst);
    ASSERT_TRUE(out);
    std::vector<float> got(20);
    std::memcpy(got.data(), out->data(), 80);
    // An exact comparison works here, since 2.5 * i has no rounding for these small numbers. The
    // shader ran 8 x 24 = 192 invocations, of which only the first 20 wrote.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], 2.5f * i);
    EXPECT_EQ(ctx().validation_errors(), 0u);
}

TEST(GpuVulkan, LimitsGiveSentencesNotCrashes) {
    const Limits& L = ctx().limits();
    EXPECT_GT(L.max_buffer_size, 0u);
    EXPECT_GT(L.max_image_2d, 0u);
    // A size of zero is refused as an error as well.
    EXPECT_FALSE(ctx().create_buffer(0, MemoryKind::device));
    auto huge = ctx().create_buffer(L.max_buffer_size + 1024, MemoryKind::device);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().find("GPU"), std::string::npos);
    EXPECT_FALSE(ctx().create_image(L.max_image_2d + 1, 4, camera_format, camera_usage));
}

TEST(GpuVulkan, ImagesUploadAndReadBack) {
    // Vulkan requires the transfer-destination usage on an image that a copy writes to, so it is
    // added for the upload.
    auto img = ctx().create_image(3, 2, output_format, output_usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    ASSERT_TRUE(img) << img.error();
    std::vector<uint8_t> px(24);
    for (int i = 0; i < 24; ++i) px[i] = uint8_t(i * 7);
    ASSERT_TRUE(ctx().write_image(*img, std::as_bytes(std::span(px))));
    // 3 x 2 pixels of 4 bytes need 24 bytes; 23 are refused, and the read-back below shows that
    // the first upload is unharmed.
    EXPECT_FALSE(ctx().write_image(*img, std::as_bytes(std::span(px).subspan(1))));
    auto back = ctx().read_back_image(*img);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 24u);
    EXPECT_EQ(std::memcmp(back->data(), px.data(), 24), 0);
    EXPECT_EQ(ctx().validation_errors(), 0u);
}

// A camera-like image written in halves, its rows shared by two threads, holds exactly the
// pixels: in place (rows in mapped memory, on a processor-run device) and through staging.
TEST(GpuVulkan, ImagesWrittenInHalvesFromThreadsHoldThePixels) {
    for (bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "written in place" : "staged");
        const uint32_t w = 37, h = 9;  // rows of 296 bytes: a pitch of their own where it pads
        auto img = ctx().create_image(w, h, camera_format, camera_usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, in_place);
        ASSERT_TRUE(img) << img.error();
        if (in_place) EXPECT_EQ(img->host_written(), ctx().runs_on_cpu());
        std::vector<uint8_t> px(size_t(w) * h * 8);
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 13 + 5);
        auto write = ctx().begin_image_write(*img);
        ASSERT_TRUE(write) << write.error();
        const auto bytes = std::as_bytes(std::span(px));
        std::thread other([&] { write->fill_rows(bytes, 4, 100); });
        write->fill_rows(bytes, 0, 4);
        other.join();
        ASSERT_TRUE(ctx().end_image_write(std::move(*write)));
        auto back = ctx().read_back_image(*img);
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(back->size(), px.size());
        EXPECT_EQ(std::memcmp(back->data(), px.data(), px.size()), 0);
        EXPECT_FALSE(ctx().write_image(*img, bytes.subspan(8))) << "a short picture is refused";
    }
    EXPECT_EQ(ctx().validation_errors(), 0u);
}

// Enough work per invocation that the timed dispatch is not over in a tick.
const char* spinner = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(std430, binding = 0) buffer Dst { float dst[]; };
void main() {
    uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * 64u;
    float v = float(i);
    for (int k = 0; k < 20000; ++k) v = fract(v * 1.0001 + 0.37);
    dst[i] = v;
}
)";

TEST(GpuVulkan, TimerReadsTheTimedWorkOnceItsSubmissionIsDone) {
    auto timer = GpuTimer::create(ctx());
    // Timestamps are optional on a device, so having no timer skips the test instead of failing
    // it.
    if (!timer) GTEST_SKIP() << "the device writes no timestamps";
    auto spirv = compile_glsl(spinner, ShaderStage::compute, "spinner");
    ASSERT_TRUE(spirv) << spirv.error();
    auto pipe = ctx().create_compute_pipeline("spinner", *spirv, {BindingKind::storage});
    ASSERT_TRUE(pipe) << pipe.error();
    // One float per invocation: 8 x 8 groups of 8 x 8 make 64 x 64.
    auto dst = ctx().create_buffer(64 * 64 * sizeof(float), MemoryKind::device);
    ASSERT_TRUE(dst);
    Resource res[] = {&*dst};
    // Twice on one timer: the second start forgets the first reading.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto batch = ctx().begin();
        ASSERT_TRUE(batch);
        timer->start(*batch);
        ASSERT_TRUE(batch->dispatch(*pipe, {}, res, 8, 8));
        timer->stop(*batch);
        // Taken before the submission and compared after the wait, so the wall time encloses the
        // GPU's interval and is an upper bound for it.
        const auto before = std::chrono::steady_clock::now();
        auto t = ctx().submit(std::move(*batch));
        ASSERT_TRUE(t);
        // A submission not yet made is never done, so it has no reading.
        EXPECT_FALSE(timer->elapsed_ms(Ticket{t->serial + 1}));
        ASSERT_TRUE(ctx().wait(*t));
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
        auto ms = timer->elapsed_ms(*t);
        ASSERT_TRUE(ms);
        // The first timestamp comes before the dispatch runs and the second after it, both
        // between the submission and its fence, in milliseconds.
        EXPECT_GT(*ms, 0.0);
        EXPECT_TRUE(std::isfinite(*ms));
        EXPECT_LE(*ms, wall_ms);
    }
    timer.reset();  // the pool goes through the deletion queue
    // Once the device is idle nothing can still use the timer's pool, so no deletion may remain
    // queued.
    ASSERT_TRUE(ctx().wait_idle());
    EXPECT_EQ(ctx().held().deletions, 0u);
    EXPECT_EQ(ctx().validation_errors(), 0u);
}

TEST(GpuVulkan, CompileErrorIsASentence) {
    auto bad = compile_glsl("#version 450\nvoid main() { nope; }\n", ShaderStage::compute, "broken");
    ASSERT_FALSE(bad);
    // rfind from position 0 can match only at the start, so this checks the beginning of the
    // message, including the name given to compile_glsl.
    EXPECT_EQ(bad.error().rfind("The shader broken could not be compiled", 0), 0u);
}

}  // namespace
}  // namespace qm::vk
