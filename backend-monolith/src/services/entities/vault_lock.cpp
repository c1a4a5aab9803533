/*
 * Hands out one mutex per vault id, created on first use and already locked; the vault stays
 * locked while the returned object lives.
 */
#include "lumeth/backend/services/entities/vault_lock.h"

#include <map>
#include <memory>
#include <string>

namespace lumeth::entities {

std::unique_lock<std::mutex> lock_vault_graph(const VaultId& vault_id) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(registry_mutex);
        auto& slot = locks[vault_id.str()];
        if (!slot) slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    // Locked outside the registry guard, so waiting for one vault doesn't hold up others. Entries
    // are never erased, which keeps the pointer valid.
    return std::unique_lock(*lock);
}

}  // namespace lumeth::entities
