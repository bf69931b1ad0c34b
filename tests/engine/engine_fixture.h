// A temporary engine root with the scripted engine, for the engine runner's tests.
#pragma once
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace qm::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// root/engine/engine.py is the scripted engine; `installed` picks runtime/python/bin/python3
// over the development interpreter engine/.venv/bin/python.
struct ScriptedEngine {
    TempDir dir;
    fs::path root;
    fs::path work;
    fs::path photo;

    explicit ScriptedEngine(bool installed = false) {
        root = dir.path / "app";
        fs::create_directories(root / "engine");
        fs::copy_file(fs::path(QM_SOURCE_DIR) / "tests/fixtures/scripted_engine/engine.py", root / "engine/engine.py");
        fs::path interp = installed ? root / "runtime/python/bin/python3" : root / "engine/.venv/bin/python";
        fs::create_directories(interp.parent_path());
        fs::create_symlink("/usr/bin/python3", interp);
        photo = dir.path / "photos" / "My photo.jpg";
        work = dir.path / "photos" / ".tessary" / "My photo.jpg";
    }

    void script(const std::string& stdout_bytes) const { spit(work / "script.txt", stdout_bytes); }
    nlohmann::json call() const { return nlohmann::json::parse(slurp(work / "call.json")); }
};

// Whether the process exists and is not a zombie waiting to be reaped.
inline bool process_alive(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The pid the scripted engine's grandchild wrote, once it is there (5 s at most; -1: none).
inline pid_t wait_for_pid_file(const fs::path& p) {
    for (int i = 0; i < 1000; ++i) {
        std::string text = slurp(p);
        if (!text.empty()) return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Counts repaint requests; safe to hand to threads that outlive the test.
struct RepaintCounter {
    std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
    std::function<void()> fn() const {
        return [n = n] { ++*n; };
    }
    int count() const { return n->load(); }
    // The count once it reached `at_least` (or after 5 s).
    int wait(int at_least) const {
        for (int i = 0; i < 1000 && count() < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return count();
    }
};

}  // namespace qm::testing
