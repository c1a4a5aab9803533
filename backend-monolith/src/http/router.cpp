/*
 * Keeps routes in a tree with one node per path segment and resolves a request's method and path
 * to a handler. The constructor fills the tree from a table whose handlers are still empty, bind()
 * supplies them by name, and add() puts in a route with its handler at once. Matching descends the
 * same tree and treats a path without a bound handler as absent, so binding has to come before
 * lookups that should succeed.
 */
#include "lumeth/backend/http/router.h"

#include <algorithm>
#include <stdexcept>

namespace lumeth::http {
namespace {

// The returned views point into `path`, so its characters must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
    std::vector<std::string_view> out;
    // No segments at all means "not an absolute path", which match() relies on; "/" still yields
    // one empty segment. On an empty path, substr(1) below would throw.
    if (path.empty() || path.front() != '/') return out;
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            out.push_back(path.substr(start));
            break;
        }
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Allow header order: the order the methods were declared, HEAD after GET.
std::string allow_list(const std::vector<Method>& methods) {
    std::string out;
    auto add = [&](std::string_view m) {
        if (!out.empty()) out += ',';
        out += m;
    };
    for (Method m : methods) {
        add(method_name(m));
        if (m == Method::Get) add("HEAD");
    }
    return out;
}

}  // namespace

std::uint64_t body_limit_bytes(BodyLimit limit) {
    switch (limit) {
        case BodyLimit::Files: return kFilesBodyLimit;
        case BodyLimit::Speech: return kSpeechBodyLimit;
        default: return kDefaultBodyLimit;
    }
}

// A sub-path of "/" stands for the prefix itself: "/x" with "/" gives "/x", not "/x/", which would
// split into an additional empty segment and be a different route.
std::string full_path(const RouteSpec& spec) {
    if (spec.sub_path == "/") return std::string(spec.prefix);
    return std::string(spec.prefix) + std::string(spec.sub_path);
}

bool Router::PathEntry::any_bound() const {
    return std::any_of(endpoints.begin(), endpoints.end(), [](const Endpoint& e) { return bool(e.handler); });
}

Router::Router(std::span<const RouteSpec> table) {
    for (const auto& spec : table) {
        PathEntry& entry = entry_for(full_path(spec), spec.protection, spec.limit);
        for (const auto& e : entry.endpoints)
            if (e.method == spec.method)
                throw std::logic_error("route table lists a method twice on " + full_path(spec));
        entry.endpoints.push_back(Endpoint{spec.method, nullptr, std::string(spec.handler)});
        // Points to the path entry, which the tree holds by unique_ptr and never replaces. A
        // pointer to the endpoint would dangle once the endpoints vector grows.
        by_name_.emplace_back(std::string(spec.handler), &entry);
    }
}

// Walks the pattern from the root, creating missing nodes, and returns the entry at its end. The
// first route on a path sets the body limit; later ones leave it unchanged.
Router::PathEntry& Router::entry_for(std::string_view path, Protection protection, BodyLimit limit) {
    Node* node = &root_;
    for (std::string_view seg : split_segments(path)) {
        if (!seg.empty() && seg.front() == ':') {
            std::string name(seg.substr(1));
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->param_name = name;
            } else if (node->param_name != name) {
                // A node stores one name for its parameter child, so "/a/:id" and "/a/:name/b"
                // cannot coexist.
                throw std::logic_error("two parameter names at one place: " + std::string(path));
            }
            node = node->param.get();
        } else if (!seg.empty() && seg.front() == '*') {
            if (!node->catch_all) {
                node->catch_all = std::make_unique<Node>();
                node->catch_all_name = std::string(seg.substr(1));
            }
            node = node->catch_all.get();
            // A catch-all takes the whole remainder, so pattern segments after it are ignored.
            break;
        } else {
            auto it = node->literals.find(seg);
            if (it == node->literals.end())
                it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
            node = it->second.get();
        }
    }
    if (!node->entry) {
        node->entry = std::make_unique<PathEntry>();
        node->entry->protection = protection;
        node->entry->limit = limit;
    } else if (node->entry->protection != protection) {
        // One path, one protection: a route added as protected protects the whole method set.
        node->entry->protection = Protection::Bearer;
    }
    return *node->entry;
}

// Sets the handler on each table endpoint of that name, copying it because several may share it.
// Returns false when the table has no such name.
bool Router::bind(std::string_view handler_name, Handler handler, Execution execution) {
    bool found = false;
    for (auto& [name, entry] : by_name_) {
        if (name != handler_name) continue;
        for (auto& e : entry->endpoints)
            if (e.name == handler_name) {
                e.handler = handler;
                e.execution = execution;
            }
        found = true;
    }
    return found;
}

// Leaves by_name_ alone, so bind() and unbound_handlers() do not see routes added here.
void Router::add(Method method, std::string_view path, Protection protection, Handler handler, BodyLimit limit) {
    PathEntry& entry = entry_for(path, protection, limit);
    entry.endpoints.push_back(Endpoint{method, std::move(handler), {}});
}

std::vector<std::string> Router::unbound_handlers() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : by_name_)
        for (const auto& e : entry->endpoints)
            if (e.name == name && !e.handler) out.push_back(name);
    return out;
}

// Tries literal, then parameter, then catch-all, backtracking when a branch fails. With "/a/b/c"
// and "/a/:x/d", the request "/a/b/d" enters literal "b", finds no "d", and returns to match with
// x = "b".
const Router::PathEntry* Router::find(const Node& node, const std::vector<std::string_view>& segments,
                                      std::size_t index, std::map<std::string, std::string>& params) const {
    if (index == segments.size()) return node.entry && node.entry->any_bound() ? node.entry.get() : nullptr;
    std::string_view seg = segments[index];
    if (auto it = node.literals.find(seg); it != node.literals.end())
        if (auto* hit = find(*it->second, segments, index + 1, params)) return hit;
    // An empty segment never fills a parameter: "/a/" does not match "/a/:id".
    if (node.param && !seg.empty()) {
        auto [pos, inserted] = params.insert_or_assign(node.param_name, std::string(seg));
        if (auto* hit = find(*node.param, segments, index + 1, params)) return hit;
        params.erase(pos);
    }
    if (node.catch_all && node.catch_all->entry && node.catch_all->entry->any_bound()) {
        std::string rest;
        for (std::size_t i = index; i < segments.size(); ++i) {
            if (i > index) rest += '/';
            rest += segments[i];
        }
        params[node.catch_all_name] = rest;
        return node.catch_all->entry.get();
    }
    return nullptr;
}

// The handler pointer in the result refers into the route's endpoints, so adding a route to that
// path may invalidate it.
Router::Match Router::match(Method method, std::string_view path) const {
    Match m;
    auto segments = split_segments(path);
    if (segments.empty()) return m;
    const PathEntry* entry = find(root_, segments, 0, m.params);
    if (!entry) {
        m.params.clear();
        return m;
    }
    // Set before the method is checked, so a MethodNotAllowed result carries them too.
    m.protection = entry->protection;
    m.limit = entry->limit;
    std::vector<Method> served;
    for (const auto& e : entry->endpoints) {
        if (!e.handler) continue;
        served.push_back(e.method);
        // No early exit: `served` must be complete for the Allow list if nothing matches.
        if (e.method == method) {
            m.kind = Match::Kind::Found;
            m.handler = &e.handler;
            m.execution = e.execution;
        }
    }
    // An explicitly bound HEAD endpoint wins; otherwise GET's handler serves and head_as_get tells
    // the caller.
    if (m.kind != Match::Kind::Found && method == Method::Head) {
        for (const auto& e : entry->endpoints) {
            if (e.handler && e.method == Method::Get) {
                m.kind = Match::Kind::Found;
                m.handler = &e.handler;
                m.execution = e.execution;
                m.head_as_get = true;
            }
        }
    }
    if (m.kind != Match::Kind::Found) {
        m.kind = Match::Kind::MethodNotAllowed;
        m.allow = allow_list(served);
    }
    return m;
}

}  // namespace lumeth::http
