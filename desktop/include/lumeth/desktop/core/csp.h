// The content security policy of the compiled-in pages: scripts only from the program's own
// origin plus the hashes of the boot page's inline scripts, no plug-ins, connections to the
// own origin, the loopback API on any port (the port is chosen at run time) and the
// realtime voice service. Styles also allow inline rules: the dialog and select primitives
// of the frontend write style elements at run time. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumeth::desktop {

// The origin of the realtime voice service the voice mode talks to from the page.
inline constexpr std::string_view kRealtimeVoiceOrigin = "https://api.openai.com";

// The texts of the inline <script> elements (those without a src attribute), in order.
std::vector<std::string> inline_scripts(std::string_view html);
// "'sha256-<base64>'" of `text` as UTF-8.
std::string csp_hash(std::string_view text);
// The policy for a boot page.
std::string content_security_policy_for(std::string_view html);

}  // namespace lumeth::desktop
