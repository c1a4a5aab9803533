// The desktop program's entry point, shared by the program itself (with the frontend's
// asset table) and the shell's test fixture (with a fixture page): builds the application
// context on a thread with an 8 MiB stack, opens GTK, claims the single instance (a later
// launch is handed to the running one), and runs the event loop, whose first ready event
// builds the main window and starts the start-up. Returns the process's exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lumeth/desktop/core/assets.h"

namespace lumeth::desktop {

struct DesktopMainOptions {
    const AssetTable* assets = nullptr;
    // A script run in the main window's top frame before the page's own (test fixtures).
    std::string extra_script;
    // Answers the folder chooser instead of the native dialog (test fixtures).
    std::function<std::optional<std::string>()> pick_folder;
};

int desktop_main(int argc, char** argv, const DesktopMainOptions& options);

}  // namespace lumeth::desktop
