// lumeth-desktop-frontend-fixture: the desktop program with the real frontend compiled in,
// for the tests that drive that frontend inside the shell. A probe script (the files named
// by LUMETH_FIXTURE_PROBE, separated by ':', in order) runs in the page before the frontend and reports to the
// loopback recorder of LUMETH_FIXTURE_RECORDER; the folder chooser answers
// LUMETH_FIXTURE_FOLDER instead of opening a native dialog.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lumeth/base/json.h"
#include "lumeth/desktop/main/desktop_main.h"

namespace lumeth::desktop {
const AssetTable& frontend_assets();
}

int main(int argc, char** argv) {
    lumeth::desktop::DesktopMainOptions options;
    options.assets = &lumeth::desktop::frontend_assets();
    lumeth::Json config = lumeth::Json::object();
    const char* recorder = std::getenv("LUMETH_FIXTURE_RECORDER");
    config["recorder"] = recorder ? recorder : "";
    std::string probe;
    if (const char* paths = std::getenv("LUMETH_FIXTURE_PROBE")) {
        std::stringstream list(paths);
        for (std::string path; std::getline(list, path, ':');) {
            std::ifstream file(path);
            std::stringstream text;
            text << file.rdbuf();
            probe += text.str() + "\n";
        }
    }
    options.extra_script = "window.__LUMETH_FIXTURE__ = " + lumeth::dump_json(config) + ";\n" + probe;
    if (const char* folder = std::getenv("LUMETH_FIXTURE_FOLDER")) {
        std::string answer = folder;
        options.pick_folder = [answer]() -> std::optional<std::string> { return answer; };
    }
    return lumeth::desktop::desktop_main(argc, argv, options);
}
