// lumeth: the desktop program, with the web frontend compiled in.
#include "lumeth/desktop/main/desktop_main.h"

namespace lumeth::desktop {
const AssetTable& frontend_assets();
}

int main(int argc, char** argv) {
    lumeth::desktop::DesktopMainOptions options;
    options.assets = &lumeth::desktop::frontend_assets();
    return lumeth::desktop::desktop_main(argc, argv, options);
}
