// The records the compute passes read are declared twice, as C++ structs and as the shaders'
// blocks at binding 0: the compiled shaders' member offsets must be the C++ ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/gpu/shader_compile.h"
#include "render/pass_records.h"
#include "render/shaders.h"

using namespace qm;

namespace {

// Member name -> offset of the block named `block` in a SPIR-V module.
std::map<std::string, uint32_t> block_offsets(const std::vector<uint32_t>& spv, const std::string& block) {
    // Numbers from the SPIR-V specification: three opcodes, and the decoration whose operand is a
    // member's byte offset.
    constexpr uint32_t kOpName = 5, kOpMemberName = 6, kOpMemberDecorate = 72, kOffset = 35;
    // SPIR-V packs a string into words with a terminating zero, so building from the char pointer
    // stops at the right place on a little-endian machine.
    auto text_at = [&](size_t word) { return std::string(reinterpret_cast<const char*>(&spv[word])); };
    uint32_t id = 0;
    std::map<uint32_t, std::string> names;    // member -> name
    std::map<uint32_t, uint32_t> offsets;     // member -> offset
    // The first round finds the block's type id and the second gathers what refers to it, so the
    // order of the name and decoration instructions does not matter.
    for (int round = 0; round < 2; ++round) {
        // The first five words are the module's header. An empty module skips the loop and ends as
        // an empty map.
        for (size_t i = 5; i < spv.size();) {
            // The high half of the word is the instruction's length in words, the low half its
            // opcode: 0x00050048 is five words of opcode 72.
            const uint32_t count = spv[i] >> 16, op = spv[i] & 0xffff;
            // A zero length would leave i where it is and loop forever.
            if (count == 0) break;
            if (round == 0 && op == kOpName && text_at(i + 2) == block) id = spv[i + 1];
            if (round == 1 && op == kOpMemberName && spv[i + 1] == id) names[spv[i + 2]] = text_at(i + 3);
            if (round == 1 && op == kOpMemberDecorate && spv[i + 1] == id && spv[i + 3] == kOffset)
                offsets[spv[i + 2]] = spv[i + 4];
            i += count;
        }
    }
    // Names and offsets are joined by member index, and a member without an offset is left out. An
    // unknown block gives an empty map, which fails the comparison in the test.
    std::map<std::string, uint32_t> out;
    for (const auto& [member, name] : names)
        if (offsets.count(member)) out[name] = offsets[member];
    return out;
}

std::vector<uint32_t> compiled(const char* name) {
    for (const auto& s : gpu_shader_texts())
        if (std::strcmp(s.name, name) == 0) {
            auto spv = compile_glsl(s.text, ShaderStage::compute, name);
            // The message is evaluated only when the expectation fails, so error() is not called
            // on a success.
            EXPECT_TRUE(spv) << spv.error();
            return spv ? *spv : std::vector<uint32_t>{};
        }
    ADD_FAILURE() << "no shader " << name;
    return {};
}

// The member's spelling is both the map key and the offsetof argument, so a name that differs
// between shader and struct fails like a wrong offset.
#define AT(S, m) {#m, uint32_t(offsetof(S, m))}

}  // namespace

TEST(PassRecords, TheShadersBlocksHaveTheOffsetsOfTheCppRecords) {
    struct Case {
        const char* shader;
        const char* block;
        size_t size;
        // Added to the last member's offset to give the block's end. LightU ends in an array of 16
        // vec4s, hence 16 * 16.
        uint32_t last_size;  // bytes of the block's last member
        std::map<std::string, uint32_t> cpp;
    };
    const std::vector<Case> cases = {
        {"light_pass", "LightU", sizeof(LightU), 16 * 16,
         {AT(LightU, pos), AT(LightU, size), AT(LightU, fx), AT(LightU, fy), AT(LightU, w), AT(LightU, h),
          AT(LightU, frame), AT(LightU, samples), AT(LightU, steps), AT(LightU, shadows), AT(LightU, reach),
          AT(LightU, spread), AT(LightU, inner), AT(LightU, outer), AT(LightU, aim), AT(LightU, cone),
          AT(LightU, glow), AT(LightU, count), AT(LightU, long_), AT(LightU, band), AT(LightU, path)}},
        {"air_pass", "AirU", sizeof(AirU), 16,
         {AT(AirU, pos), AT(AirU, size), AT(AirU, fx), AT(AirU, fy), AT(AirU, w), AT(AirU, h), AT(AirU, frame),
          AT(AirU, samples), AT(AirU, shadows), AT(AirU, on), AT(AirU, reach), AT(AirU, spread), AT(AirU, inner),
          AT(AirU, outer), AT(AirU, aim), AT(AirU, cone), AT(AirU, glow), AT(AirU, seed), AT(AirU, scene),
          AT(AirU, ground), AT(AirU, mist), AT(AirU, smoke), AT(AirU, dust), AT(AirU, rays)}},
        {"mix_pass", "MixU", sizeof(MixU), 16,
         {AT(MixU, color), AT(MixU, shine), AT(MixU, haze), AT(MixU, white), AT(MixU, first), AT(MixU, w),
          AT(MixU, h), AT(MixU, lights), AT(MixU, aired), AT(MixU, air), AT(MixU, dust)}},
        // The view's region is one vec4 in the shader, four floats from rx in C++.
        {"view_pass", "ViewU", sizeof(ViewU), 16,
         {AT(ViewU, m0), AT(ViewU, m1), AT(ViewU, m2), AT(ViewU, exposure), AT(ViewU, white), AT(ViewU, zmin),
          AT(ViewU, zmax), AT(ViewU, w), AT(ViewU, h), AT(ViewU, mode), AT(ViewU, finished), AT(ViewU, clip),
          AT(ViewU, glow), AT(ViewU, _a), AT(ViewU, _b), {"region", uint32_t(offsetof(ViewU, rx))}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shader);
        const auto glsl = block_offsets(compiled(c.shader), c.block);
        // Comparing whole maps catches a missing or extra member on either side as well as a moved
        // one.
        EXPECT_EQ(glsl, c.cpp);
        // Nothing in the C++ record after the block's last member.
        uint32_t last = 0;
        for (const auto& [name, at] : glsl) last = std::max(last, at);
        EXPECT_EQ(c.size, size_t(last) + c.last_size);
    }
}
