#include "lumeth/desktop/core/rescan.h"

#include <thread>

#include "lumeth/desktop/core/http_fetch.h"
#include "lumeth/base/json.h"

namespace lumeth::desktop {

std::vector<std::string> connections_to_scan(std::string_view list_body, SystemTime now) {
    std::vector<std::string> ids;
    // Recent: the age in whole seconds, truncated toward zero, is at most
    // kRecentScanSeconds; a time in the future counts as recent.
    const Instant oldest_recent = to_instant(now - std::chrono::seconds(kRecentScanSeconds + 1));
    auto parsed = parse_json(list_body);
    if (!parsed || !parsed->is_array()) return ids;
    for (const Json& element : *parsed) {
        if (!element.is_object()) continue;
        if (auto status = element.find("status"); status != element.end() && status->is_string() &&
                                                  status->get<std::string>() == "scanning")
            continue;
        auto id = element.find("connection_id");
        if (id == element.end() || !id->is_string()) continue;
        if (auto last = element.find("last_scan_at"); last != element.end() && last->is_string()) {
            // A missing or unreadable timestamp falls through, so that connection is scanned. The
            // comparison is strict: an age of exactly kRecentScanSeconds + 1 seconds is scanned,
            // half a second less is skipped.
            if (auto at = parse_rfc3339(last->get<std::string>()); at && *at > oldest_recent) continue;
        }
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

void rescan_local_vault_connections(std::uint16_t api_port, const std::string& token,
                                    std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port) + "/api/v1/local-vault/connections";
    const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + token};
    FetchRequest list;
    list.url = base;
    list.headers.push_back(auth);
    auto answer = fetch(list);
    if (!answer) return;
    for (const auto& id : connections_to_scan(answer->body, std::chrono::system_clock::now())) {
        FetchRequest scan;
        scan.method = "POST";
        scan.url = base + "/" + id + "/scan";
        scan.headers.push_back(auth);
        scan.body = std::string();
        (void)fetch(scan);
    }
}

}  // namespace lumeth::desktop
