// The shader cache: an entry is used only for its own text, stage and compiler; a damaged one is
// compiled again and written anew; a folder that can't be written still gives the code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/gpu/shader_compile.h"
#include "platform/os/files.h"
#include "support/temp_dir.h"

using namespace qm;
namespace fs = std::filesystem;

namespace {

// A and B both compile but to different code, so a result shows which text it came from.
constexpr const char* kA = "#version 450\nlayout(local_size_x = 8) in;\nvoid main() {}\n";
constexpr const char* kB =
    "#version 450\nlayout(local_size_x = 8) in;\nlayout(std430, binding = 0) buffer O { float o[]; };\n"
    "void main() { o[gl_GlobalInvocationID.x] = 1.0; }\n";

struct CacheFolder : ::testing::Test {
    qm::testing::TempDir tmp{"qm_shader_cache"};
    // Built from tmp, so tmp must stay declared above it. The fixture only forms this path;
    // cached_glsl has to make the folder itself.
    const fs::path dir = tmp / "shaders";
    fs::path entry(const char* text) const { return dir / shader_cache_name(text, ShaderStage::compute); }
};

// Compiles without the cache folder, as the reference for what cached_glsl returns. EXPECT rather
// than ASSERT, since ASSERT can't be used in a function that returns a value; a failure is
// recorded and an empty vector comes back.
std::vector<uint32_t> compiled(const char* text) {
    auto c = compile_glsl(text, ShaderStage::compute, "t");
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : std::vector<uint32_t>{};
}

}  // namespace

TEST_F(CacheFolder, FirstUseWritesTheEntryAndLaterUsesReadIt) {
    auto first = cached_glsl(kA, ShaderStage::compute, "a", dir);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, compiled(kA));
    ASSERT_TRUE(fs::exists(entry(kA)));
    // B's entry put under A's name is what A then gets: the entry is read, not compiled again.
    ASSERT_TRUE(cached_glsl(kB, ShaderStage::compute, "b", dir));
    // A's entry already exists, so without overwrite_existing the copy would throw.
    fs::copy_file(entry(kB), entry(kA), fs::copy_options::overwrite_existing);
    auto again = cached_glsl(kA, ShaderStage::compute, "a", dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, compiled(kB));
    // Nothing but the entries is left in the folder (no temporaries).
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    // One entry for A and one for B; the copy replaced A's file and added none.
    EXPECT_EQ(files, 2);
}

TEST_F(CacheFolder, NameDependsOnTextAndStage) {
    EXPECT_NE(shader_cache_name(kA, ShaderStage::compute), shader_cache_name(kB, ShaderStage::compute));
    EXPECT_NE(shader_cache_name(kA, ShaderStage::compute), shader_cache_name(kA, ShaderStage::vertex));
    // One trailing space changes nothing in the shader's meaning, yet the name must differ: it
    // follows the exact text.
    EXPECT_NE(shader_cache_name(kA, ShaderStage::compute), shader_cache_name(std::string(kA) + " ", ShaderStage::compute));
    EXPECT_EQ(shader_cache_name(kA, ShaderStage::compute), shader_cache_name(kA, ShaderStage::compute));
}

TEST_F(CacheFolder, DamagedEntriesAreCompiledAgainAndRewritten) {
    ASSERT_TRUE(cached_glsl(kA, ShaderStage::compute, "a", dir));
    const std::string good = *files::read_all(entry(kA));
    std::string flipped = good;
    // Flips one bit just ahead of the last four bytes. The length stays right, so only a check of
    // the contents can notice it.
    flipped[flipped.size() - 5] ^= 0x10;
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    // For a good entry of N bytes the sizes are 0, 10, N-4, N-1, N, N and N+4, so both short and
    // overlong files must be refused.
    const std::string cases[] = {"", good.substr(0, 10), good.substr(0, good.size() - 4), good.substr(0, good.size() - 1),
                                 flipped, bad_magic, good + "xxxx"};
    for (const std::string& damaged : cases) {
        ASSERT_TRUE(files::write_all(entry(kA), damaged));
        auto got = cached_glsl(kA, ShaderStage::compute, "a", dir);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, compiled(kA)) << "entry of " << damaged.size() << " bytes";
        // Byte equality also needs the entry to be the same on every write, with nothing in it
        // that varies between runs.
        EXPECT_EQ(*files::read_all(entry(kA)), good) << "entry of " << damaged.size() << " bytes";
    }
}

TEST_F(CacheFolder, AFolderThatCantBeMadeStillGivesTheCode) {
    fs::create_directories(dir.parent_path());
    // A regular file in the folder's place blocks its creation even for root, whom permission bits
    // would not stop.
    ASSERT_TRUE(files::write_all(dir, "a file where the folder would be"));
    auto got = cached_glsl(kA, ShaderStage::compute, "a", dir);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, compiled(kA));
    EXPECT_FALSE(cached_glsl("not glsl", ShaderStage::compute, "bad", dir)) << "a compile error still fails";
}

TEST(ShaderCacheDir, FollowsXdgCacheHomeOnlyWhenAbsolute) {
    const char* old_xdg = std::getenv("XDG_CACHE_HOME");
    // Copied because later setenv calls may invalidate the pointer from getenv; after this old_xdg
    // is only tested for null.
    const std::string keep = old_xdg ? old_xdg : "";
    ::setenv("HOME", ::getenv("HOME") ? ::getenv("HOME") : "/root", 1);
    const fs::path home = std::getenv("HOME");
    ::setenv("XDG_CACHE_HOME", "/somewhere/cache", 1);
    EXPECT_EQ(shader_cache_dir(), fs::path("/somewhere/cache/Quillmoor/shaders"));
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    EXPECT_EQ(shader_cache_dir(), home / ".cache/Quillmoor/shaders");
    ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(shader_cache_dir(), home / ".cache/Quillmoor/shaders");
    // If the variable was unset at the start, the unsetenv above has already restored that.
    if (old_xdg) ::setenv("XDG_CACHE_HOME", keep.c_str(), 1);
}
