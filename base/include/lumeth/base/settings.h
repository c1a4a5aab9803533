// Process-wide configuration values. The desktop holds some values in-process (the
// secret key must never enter the environment, where every child process would inherit
// it); everything else falls back to the process environment. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeth {

// The in-process value of `name` when one was set, else the environment variable.
// A variable whose value is not valid UTF-8 reads as absent.
std::optional<std::string> setting(std::string_view name);
// Sets the in-process value (never touches the environment).
void set_setting(std::string name, std::string value);
// Removes the in-process value (tests).
void clear_setting(std::string_view name);

}  // namespace lumeth
