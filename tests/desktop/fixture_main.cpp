// lumeth-desktop-fixture: the desktop program with the shell's fixture page compiled in
// instead of the frontend. The tests give it the loopback recorder's address and a
// scenario ("ready": the page reports ready; "silent": it never does; "restart": it asks
// for a restart once ready) through
// LUMETH_FIXTURE_RECORDER and LUMETH_FIXTURE_SCENARIO.
#include <cstdlib>
#include <string>

#include "lumeth/desktop/main/desktop_main.h"
#include "lumeth/base/json.h"

namespace lumeth::desktop {
const AssetTable& fixture_assets();
}

int main(int argc, char** argv) {
    lumeth::Json config = lumeth::Json::object();
    const char* recorder = std::getenv("LUMETH_FIXTURE_RECORDER");
    const char* scenario = std::getenv("LUMETH_FIXTURE_SCENARIO");
    config["recorder"] = recorder ? recorder : "";
    config["scenario"] = scenario ? scenario : "ready";
    // A program restarted by the page starts over with the plain scenario.
    ::unsetenv("LUMETH_FIXTURE_SCENARIO");
    lumeth::desktop::DesktopMainOptions options;
    options.assets = &lumeth::desktop::fixture_assets();
    options.extra_script = "window.__LUMETH_FIXTURE__ = " + lumeth::dump_json(config) + ";";
    return lumeth::desktop::desktop_main(argc, argv, options);
}
