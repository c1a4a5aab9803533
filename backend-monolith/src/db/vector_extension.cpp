#include "lumeth/backend/db/vector_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

namespace lumeth::db {
namespace {

std::once_flag registration;

void register_from(const std::filesystem::path& library) {
    // The handle stays open for the life of the process: connections call into it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    void* entry = dlsym(handle, "sqlite3_vec_init");
    if (!entry) return;
    // No process-wide count of SQLite's allocations: keeping it takes one mutex around every
    // allocation of every connection, which concurrent searches queued on. (Refused, and
    // harmless, once SQLite has started.)
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // SQLite's result code is not examined: a failed registration shows in the probe.
    (void)sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(entry));
}

}  // namespace

std::filesystem::path vector_extension_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "vec0.so";
    return exe.parent_path() / "vec0.so";
}

void register_vector_extension() {
    std::call_once(registration, [] { register_from(vector_extension_path()); });
}

void register_vector_extension_from(const std::filesystem::path& library) {
    std::call_once(registration, [&] { register_from(library); });
}

}  // namespace lumeth::db
