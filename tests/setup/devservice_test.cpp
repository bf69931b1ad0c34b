// End to end against the development service and its signed release: the list, a resumed
// download and a fresh install whose python part really runs.
#include <gtest/gtest.h>

#include "setup/install_run.h"
#include "setup/release_service.h"

using namespace qm;
using namespace qm::test;

namespace {

class DevService : public ::testing::Test {
protected:
    TempDir tmp;
    DevServiceProcess service;
    std::string base;
    std::string key_hex;

    void SetUp() override {
        ASSERT_EQ(service.start(tmp.path), "");
        base = service.base;
        key_hex = service.key_hex;
    }
};

}  // namespace

TEST_F(DevService, SignedListDownloadAndInstall) {
    auto list = fetch_update_list(base, key_hex);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->parts.size(), 3u);
    EXPECT_EQ(list->app.url, base + "/release/app.zip");
    EXPECT_FALSE(fetch_update_list(base, SigningKey().public_hex()).ok());

    // A partial file of 40 % is carried on with a range request.
    std::string app = read_file(tmp / "release/app.zip");
    fs::path archive = tmp / "dl/app.zip";
    write_file(net::partial_path(archive), app.substr(0, app.size() * 4 / 10));
    Status got = net::download_verified({list->app.url, list->app.sha256, list->app.size}, archive);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(read_file(archive), app);

    // A fresh install from the list.
    fs::path dir = tmp / "Quillmoor";
    write_file(tmp / "bin/Quillmoor", "#!/bin/sh\n");
    ::chmod((tmp / "bin/Quillmoor").c_str(), 0755);
    InstallDeps deps;
    deps.key_hex = key_hex;
    deps.exe_path = [p = tmp / "bin/Quillmoor"] { return Result<fs::path>(p); };
    deps.shot_mode = [] { return true; };
    auto [tx, rx] = make_channel<SetupEvent>();
    Status s = run_install(base, dir, true, false, InstallSink{tx, {}}, deps);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(runtime_parts_present(dir));
    EXPECT_TRUE(fs::exists(dir / "engine/engine.py"));
    std::string cmd = "'" + (dir / "runtime/python/bin/python3").string() + "' -c 'import sys; sys.exit(7)'";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 7);
}
