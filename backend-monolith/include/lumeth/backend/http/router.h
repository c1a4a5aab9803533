// The router: one declarative table of routes (method, path with ":param" segments, bearer
// protection, body-limit class, handler name), matched on the raw request path with a
// segment trie in which a literal segment goes before a parameter at the same place (with
// backtracking when the literal branch leads nowhere). Handlers are bound by name as their
// subsystems land; a route without a handler behaves as absent. Built once at start-up,
// then read-only and shared by every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/message.h"

namespace lumeth::http {

using HandlerResult = Result<Response, Failure>;
using Handler = std::function<HandlerResult(Request&)>;

enum class Protection : std::uint8_t { Public, Bearer };
enum class BodyLimit : std::uint8_t { Default, Files, Speech };
// Where a handler runs: on the blocking pool (every handler that may wait on the database,
// the network or a lock), or on the connection's I/O thread (a few microseconds of work
// that waits on nothing, such as the health answer).
enum class Execution : std::uint8_t { Blocking, Inline };

inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;  // 2 MiB
inline constexpr std::uint64_t kFilesBodyLimit = 104'857'600;  // 100 MiB
inline constexpr std::uint64_t kSpeechBodyLimit = 26'214'400;  // 25 MiB
std::uint64_t body_limit_bytes(BodyLimit limit);

struct RouteSpec {
    Method method;
    std::string_view prefix;    // e.g. "/api/v1/notes"
    std::string_view sub_path;  // "/" is the prefix itself
    Protection protection;
    BodyLimit limit;
    std::string_view handler;  // the handler's name
};

// The full path of a route: the prefix, plus the sub-path unless it is "/".
std::string full_path(const RouteSpec& spec);

class Router {
public:
    Router() = default;
    // Loads a route table; handlers are bound later by name.
    explicit Router(std::span<const RouteSpec> table);
    Router(Router&&) = default;

    // Binds the handler of every table route named `handler_name`. Returns false when the
    // table has no such name.
    bool bind(std::string_view handler_name, Handler handler, Execution execution = Execution::Blocking);
    // Adds a route outside the table. A final segment "*name" matches the rest of the path.
    void add(Method method, std::string_view path, Protection protection, Handler handler,
             BodyLimit limit = BodyLimit::Default);

    // Names of table routes that have no handler yet, in table order.
    std::vector<std::string> unbound_handlers() const;

    struct Match {
        enum class Kind { NotFound, MethodNotAllowed, Found } kind = Kind::NotFound;
        Protection protection = Protection::Public;  // of the matched path
        BodyLimit limit = BodyLimit::Default;
        const Handler* handler = nullptr;          // Found
        std::string allow;                         // MethodNotAllowed: e.g. "GET,HEAD,POST"
        std::map<std::string, std::string> params;  // raw (still percent-encoded)
        bool head_as_get = false;                   // HEAD served by the GET handler
        Execution execution = Execution::Blocking;  // Found
    };
    Match match(Method method, std::string_view path) const;

private:
    struct Endpoint {
        Method method;
        Handler handler;  // empty until bound
        std::string name;
        Execution execution = Execution::Blocking;
    };
    struct PathEntry {
        Protection protection = Protection::Public;
        BodyLimit limit = BodyLimit::Default;
        std::vector<Endpoint> endpoints;
        bool any_bound() const;
    };
    struct Node {
        std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
        std::unique_ptr<Node> param;
        std::string param_name;
        std::unique_ptr<Node> catch_all;
        std::string catch_all_name;
        std::unique_ptr<PathEntry> entry;
    };

    PathEntry& entry_for(std::string_view path, Protection protection, BodyLimit limit);
    const PathEntry* find(const Node& node, const std::vector<std::string_view>& segments, std::size_t index,
                          std::map<std::string, std::string>& params) const;

    Node root_;
    std::vector<std::pair<std::string, PathEntry*>> by_name_;  // table order
};

}  // namespace lumeth::http
