// GLSL to SPIR-V with glslang's C interface.
#include "platform/gpu/shader_compile.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>
#include <glslang/build_info.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/text.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// glslang keeps process-wide tables: set them up once and leave them for the life of the program.
void init_glslang() {
    // The flag is shared by all callers, and a thread that arrives during the first call waits in
    // call_once until the tables are ready.
    static std::once_flag once;
    std::call_once(once, [] { glslang_initialize_process(); });
}

// Keeps at most the first three lines of a compiler log, so an error message stays short; a null
// log gives an empty string. With "a\nb\nc\nd", pos goes 2, 4, 6 and the cut at 5 leaves
// "a\nb\nc". With three lines or fewer the search runs out, pos becomes npos and nothing is cut.
std::string first_lines(const char* log) {
    std::string s = log ? log : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t pos = 0;
    for (int i = 0; i < 3 && pos != std::string::npos; ++i) {
        size_t n = s.find('\n', pos);
        pos = n == std::string::npos ? n : n + 1;
    }
    if (pos != std::string::npos) s.resize(pos - 1);
    return s;
}

// Everything that decides the code besides the text: the compiler and the settings below.
#define QM_STR2(x) #x
// Two steps, because # does not expand its argument: QM_STR expands the version macro first and
// QM_STR2 then quotes the number.
#define QM_STR(x) QM_STR2(x)
// The settings named here repeat those in compile_glsl by hand. A change there needs a change here
// too, or entries built with the old settings would still be found.
constexpr const char* kCompilerKey = "glslang " QM_STR(GLSLANG_VERSION_MAJOR) "." QM_STR(GLSLANG_VERSION_MINOR) "." QM_STR(
    GLSLANG_VERSION_PATCH) GLSLANG_VERSION_FLAVOR " vulkan1.1 spv1.3 glsl450 entry1\n";

std::string cache_key(std::string_view source, ShaderStage stage) {
    std::string key = kCompilerKey;
    key += stage == ShaderStage::compute ? "comp\n" : stage == ShaderStage::vertex ? "vert\n" : "frag\n";
    key += source;
    return key;
}

// An entry: 8 bytes of magic, the SPIR-V's own hash (8 bytes, little-endian), then the SPIR-V.
constexpr char kMagic[8] = {'Q', 'M', 'S', 'P', 'I', 'R', 'V', '1'};
constexpr uint32_t kSpirvMagic = 0x07230203;

// The two key numbers are part of the entry format: with others, every stored entry fails its
// check and is compiled again.
uint64_t code_hash(std::string_view code) { return text::siphash13(code, 0x5350495256434b31ull, 0x716d736861646572ull); }

// Every failure, from a missing file to a wrong hash, gives nullopt, which cached_glsl treats as a
// miss and answers by compiling and writing the entry anew.
std::optional<std::vector<uint32_t>> read_entry(const fs::path& path) {
    Result<std::string> got = files::read_all_limited(path, 16u << 20);
    if (!got) return std::nullopt;
    const std::string& b = *got;
    // The size test comes first so that the reads below stay inside the buffer. The smallest entry
    // accepted is 36 bytes: 16 of header and the five words that open a SPIR-V module.
    if (b.size() < 16 + 20 || (b.size() - 16) % 4 != 0 || std::memcmp(b.data(), kMagic, 8) != 0) return std::nullopt;
    uint64_t want = 0;
    // Runs from byte 15 down to byte 8, undoing the loop in write_entry. Without the unsigned
    // cast, a byte of 0x80 or more could be sign-extended and overwrite the bits already gathered.
    for (int i = 7; i >= 0; --i) want = (want << 8) | static_cast<unsigned char>(b[8 + i]);
    const std::string_view code(b.data() + 16, b.size() - 16);
    if (code_hash(code) != want) return std::nullopt;
    std::vector<uint32_t> spirv(code.size() / 4);
    std::memcpy(spirv.data(), code.data(), code.size());
    if (spirv[0] != kSpirvMagic) return std::nullopt;
    return spirv;
}

// Failures are dropped: the caller already holds the compiled code, and the next run simply misses
// again.
void write_entry(const fs::path& dir, const fs::path& path, const std::vector<uint32_t>& spirv) {
    const std::string_view code(reinterpret_cast<const char*>(spirv.data()), spirv.size() * 4);
    std::string b(kMagic, 8);
    const uint64_t h = code_hash(code);
    for (int i = 0; i < 8; ++i) b += static_cast<char>((h >> (8 * i)) & 0xff);
    b += code;
    if (!files::make_dirs(dir)) return;
    // A lost entry is only compiled again: no flush to the disk.
    (void)files::replace_via_part(path, b, files::Durable::no);
}

}  // namespace

// The entry does not store its source, so this name alone ties the two together. Two hashes under
// different keys make a clash between shaders very unlikely.
std::string shader_cache_name(std::string_view source, ShaderStage stage) {
    const std::string key = cache_key(source, stage);
    return text::hex16(text::siphash13(key, 1, 2)) + text::hex16(text::siphash13(key, 3, 4)) + ".spv";
}

fs::path shader_cache_dir() {
    std::optional<fs::path> home = env::cache_home();
    return home ? *home / "Quillmoor" / "shaders" : fs::path();
}

// An empty cache_dir turns caching off. The name is used only in error texts and is not part of
// the key, so equal sources of one stage share an entry. Errors are not stored.
Result<std::vector<uint32_t>> cached_glsl(std::string_view source, ShaderStage stage, std::string_view name,
                                          const fs::path& cache_dir) {
    if (cache_dir.empty()) return compile_glsl(source, stage, name);
    const fs::path path = cache_dir / shader_cache_name(source, stage);
    if (std::optional<std::vector<uint32_t>> hit = read_entry(path)) return std::move(*hit);
    Result<std::vector<uint32_t>> spirv = compile_glsl(source, stage, name);
    if (spirv) write_entry(cache_dir, path, *spirv);
    return spirv;
}

Result<std::vector<uint32_t>> compile_glsl(std::string_view source, ShaderStage stage, std::string_view name) {
    init_glslang();
    // glslang reads a null-terminated string, which a string_view need not be; this copy must
    // outlive the use of input.
    const std::string code(source);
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
    if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
        // The log belongs to the shader, so it is copied before the shader is deleted.
        std::string log = first_lines(glslang_shader_get_info_log(shader));
        glslang_shader_delete(shader);
        return Err{"The shader " + who + " could not be compiled: " + log};
    }
    glslang_program_t* program = glslang_program_create();
    glslang_program_add_shader(program, shader);
    if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
        std::string log = first_lines(glslang_program_get_info_log(program));
        glslang_program_delete(program);
        glslang_shader_delete(shader);
        return Err{"The shader " + who + " could not be linked: " + log};
    }
    // The program uses the shader added to it, so both are kept until the words are copied out.
    // The size is counted in 32-bit words, not bytes.
    glslang_program_SPIRV_generate(program, st);
    std::vector<uint32_t> spirv(glslang_program_SPIRV_get_size(program));
    glslang_program_SPIRV_get(program, spirv.data());
    glslang_program_delete(program);
    glslang_shader_delete(shader);
    if (spirv.empty()) return Err{"The shader " + who + " gave no code."};
    return spirv;
}

}  // namespace qm
