// The sqlite-vec extension as part of every connection: the pinned vec0.so beside the
// executable is loaded once per process and its entry point registered as an automatic
// extension, so every connection SQLite opens afterwards has the `vec0` module and the
// vec_* functions. A missing or unloadable library registers nothing; the database
// start-up probe then reports it. Thread-safe.
#pragma once

#include <filesystem>

namespace lumeth::db {

// Registers the extension found beside the running executable; only the first call in
// the process does anything. Must run before the pool opens its first connection.
void register_vector_extension();

// The same with an explicit library path (tests and tools). Shares the once-flag with
// register_vector_extension: whichever call comes first decides.
void register_vector_extension_from(const std::filesystem::path& library);

// vec0.so in the directory of the running executable (/proc/self/exe).
std::filesystem::path vector_extension_path();

}  // namespace lumeth::db
