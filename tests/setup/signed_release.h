// A signed release on the loopback server: configuration, update list and archives built at test
// time, for the install run and the updater.
#pragma once
#include <map>

#include "setup/setup_fixtures.h"
#include "setup/release_server.h"

namespace qm::test {

struct Release {
    LoopServer server;
    SigningKey key;
    TempDir files;
    Manifest manifest;

    // Builds the archive, serves it and returns its list item.
    Item archive(const std::string& name, const std::string& version, const std::vector<ZipEntry>& entries) {
        fs::path p = files / (name + ".zip");
        make_zip(p, entries);
        std::string bytes = read_file(p);
        server.set_body("/" + name + ".zip", bytes);
        return item_for(name, version, server.url("/" + name + ".zip"), bytes);
    }
    Item app(const std::string& version, const std::string& exe_text = "#!/bin/sh\necho new\n") {
        return archive("app", version,
                       {{"Quillmoor", exe_text, 0100755},
                        {"engine/", "", 040755},
                        {"engine/engine.py", "# engine " + version + "\n", 0100644},
                        {"engine/lib/helper.py", "# helper\n", 0100644}});
    }
    Item part(const std::string& name) {
        return archive(name, "1", {{"bin/" + name, "#!/bin/sh\n", 0100755}, {"README", name, 0100644}});
    }
    void publish() {
        server.set_body("/api/config", "{\"release_url\":\"" + server.url("/release.json") + "\"}");
        server.set_body("/release.json", key.signed_list(json::write_compact(manifest)));
    }
    void standard(const std::string& app_version) {
        manifest.app = app(app_version);
        manifest.parts = {part("python"), part("torch"), part("model")};
        publish();
    }
    std::size_t hits(const std::string& path) const { return server.requests_for(path).size(); }
};

}  // namespace qm::test
