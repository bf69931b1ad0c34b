// The XDG base folders and user-dirs.dirs: relative values are ignored, and the file is read the
// way the shell that writes it reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/os/env.h"
#include "support/temp_dir.h"

using namespace qm;
namespace fs = std::filesystem;

namespace {

// Sets or unsets a variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Env, XdgFoldersIgnoreRelativeValues) {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
        const char* value;
        const char* want;
    } cases[] = {{"/x/data", "/x/data"}, {"data", "/home/u/.local/share"}, {"./data", "/home/u/.local/share"},
                 {"", "/home/u/.local/share"}, {nullptr, "/home/u/.local/share"}};
    for (const Case& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.value);
        EXPECT_EQ(env::data_home(), fs::path(c.want)) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(env::local_app_data_from(std::nullopt, c.value ? std::optional<std::string>(c.value) : std::nullopt,
                                           fs::path("/home/u")),
                  fs::path(c.want));
    }
    ScopedEnv config("XDG_CONFIG_HOME", "rel/config");
    ScopedEnv cache("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(env::config_home(), fs::path("/home/u/.config"));
    EXPECT_EQ(env::cache_home(), fs::path("/c"));
}

TEST(Env, UserDirsLines) {
    const fs::path home = "/home/me";
    struct Case {
        const char* text;
        std::optional<fs::path> want;
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/me/Desktop"},
        // What follows the closing quote: spaces, a carriage return, a comment.
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"  \n", "/home/me/Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\r\n", "/home/me/Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\" # mine\n", "/home/me/Schreibtisch"},
        {"  XDG_DESKTOP_DIR=\"/data/desk/\"", "/data/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/me"},
        // Backslashes keep a quote or a dollar sign in the name.
        {"XDG_DESKTOP_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n", "/home/me/a \"b\" $c"},
        // The last valid line wins, as when the shell reads the file.
        {"XDG_DESKTOP_DIR=\"/one\"\nXDG_DESKTOP_DIR=\"/two\"\n", "/two"},
        {"XDG_DESKTOP_DIR=\"/one\"\nXDG_DESKTOP_DIR=\"relative\"\n", "/one"},
        // Not a value of ours.
        {"# XDG_DESKTOP_DIR=\"/x\"\n", std::nullopt},
        {"XDG_DESKTOP_DIRS=\"/x\"\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"/x\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOMEX/y\"\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"/x\"y\n", std::nullopt},
        {"XDG_PICTURES_DIR=\"/p\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(env::user_dir_from(c.text, "DESKTOP", home), c.want) << c.text;
    // Without a home folder only absolute values count.
    EXPECT_EQ(env::user_dir_from("XDG_DESKTOP_DIR=\"$HOME/D\"\n", "DESKTOP", ""), std::nullopt);
    EXPECT_EQ(env::user_dir_from("XDG_DESKTOP_DIR=\"/D\"\n", "DESKTOP", ""), fs::path("/D"));
}

TEST(Env, UserDirsFileUnderTheConfigFolder) {
    qm::testing::TempDir tmp("qm_env");
    const fs::path& dir = tmp.path;
    fs::create_directories(dir / "cfg");
    {
        std::FILE* f = std::fopen((dir / "cfg/user-dirs.dirs").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("XDG_PICTURES_DIR=\"$HOME/Bilder\"\r\nXDG_DOWNLOAD_DIR=\"/dl\"  \r\n", f);
        std::fclose(f);
    }
    ScopedEnv home("HOME", dir.c_str());
    {
        ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").c_str());
        EXPECT_EQ(env::user_dir("PICTURES"), dir / "Bilder");
        EXPECT_EQ(env::user_dir("DOWNLOAD"), fs::path("/dl"));
        EXPECT_EQ(env::user_dir("DESKTOP"), std::nullopt);
    }
    // A relative XDG_CONFIG_HOME means ~/.config, which has no file here.
    ScopedEnv config("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(env::user_dir("PICTURES"), std::nullopt);
}

}  // namespace
