// GLSL to SPIR-V with glslang's C interface.
#include "platform/gpu/shader_compile.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include <mutex>

namespace qm {

namespace {

// glslang keeps process-wide tables: set them up once and leave them for the life of the program.
void init_glslang() {
    static std::once_flag once;
    // Threads that compile at the same time wait here until the one setup call has finished.
    std::call_once(once, [] { glslang_initialize_process(); });
}

// Trims the end of a compiler log and keeps at most its first three lines, so an error message
// stays short; a null log gives an empty string.
std::string first_lines(const char* log) {
    std::string s = log ? log : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t pos = 0;
    for (int i = 0; i < 3 && pos != std::string::npos; ++i) {
        // pos is the start of the next line, or npos once the text runs out, and then nothing is
        // cut. For "a\nb\nc\nd" it goes 2, 4, 6, and the resize to 5 leaves "a\nb\nc".
        size_t n = s.find('\n', pos);
        pos = n == std::string::npos ? n : n + 1;
    }
    if (pos != std::string::npos) s.resize(pos - 1);
    return s;
}

}  // namespace

Result<std::vector<uint32_t>> compile_glsl(std::string_view source, ShaderStage stage, std::string_view name) {
    init_glslang();
    // A string_view need not end in a zero byte, but input.code is a plain C pointer. This copy
    // must outlive each call that uses input.
    const std::string code(source);
    // Whatever is neither compute nor vertex is compiled as a fragment shader, so a new stage
    // needs its own case here.
    glslang_stage_t st = stage == ShaderStage::compute  ? GLSLANG_STAGE_COMPUTE
                         : stage == ShaderStage::vertex ? GLSLANG_STAGE_VERTEX
                                                        : GLSLANG_STAGE_FRAGMENT;
    glslang_input_t input{};
    input.language = GLSLANG_SOURCE_GLSL;
    input.stage = st;
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = GLSLANG_TARGET_VULKAN_1_1;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = GLSLANG_TARGET_SPV_1_3;
    input.code = code.c_str();
    // Applies only to source without a #version line, since forcing is turned off below.
    input.default_version = 450;
    input.default_profile = GLSLANG_NO_PROFILE;
    input.force_default_version_and_profile = 0;
    input.forward_compatible = 0;
    input.messages = static_cast<glslang_messages_t>(GLSLANG_MSG_DEFAULT_BIT | GLSLANG_MSG_SPV_RULES_BIT |
                                                     GLSLANG_MSG_VULKAN_RULES_BIT);
    input.resource = glslang_default_resource();

    const std::string who(name);
    glslang_shader_t* shader = glslang_shader_create(&input);
    if (!shader) return Err{"The shader " + who + " could not be compiled."};
    // Parsing works on the preprocessed text, so the order is fixed; a failed first step skips the
    // second.
    if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
        // The log belongs to the shader, so it is copied out before the delete.
        std::string log = first_lines(glslang_shader_get_info_log(shader));
        glslang_shader_delete(shader);
        return Err{"The shader " + who + " could not be compiled: " + log};
    }
    glslang_program_t* program = glslang_program_create();
    // The program refers to the shader without taking it over: both are deleted on each path from
    // here, the program first.
    glslang_program_add_shader(program, shader);
    if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
        std::string log = first_lines(glslang_program_get_info_log(program));
        glslang_program_delete(program);
        glslang_shader_delete(shader);
        return Err{"The shader " + who + " could not be linked: " + log};
    }
    glslang_program_SPIRV_generate(program, st);
    // The size counts 32-bit words, not bytes, so it fits the vector's elements.
    std::vector<uint32_t> spirv(glslang_program_SPIRV_get_size(program));
    glslang_program_SPIRV_get(program, spirv.data());
    glslang_program_delete(program);
    glslang_shader_delete(shader);
    // The generate call returns no status; an empty result is what shows that it failed.
    if (spirv.empty()) return Err{"The shader " + who + " gave no code."};
    return spirv;
}

}  // namespace qm
