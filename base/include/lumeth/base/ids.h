// Distinct types for text identifiers that travel side by side (a swapped argument does
// not compile), and UUID v4 generation. Value types; thread-safe.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace lumeth {

template <typename Tag>
class Id {
public:
    Id() = default;
    explicit Id(std::string value) : value_(std::move(value)) {}
    const std::string& str() const { return value_; }
    bool empty() const { return value_.empty(); }
    auto operator<=>(const Id&) const = default;

private:
    std::string value_;
};

using UserId = Id<struct UserIdTag>;
using VaultId = Id<struct VaultIdTag>;
using DocId = Id<struct DocIdTag>;
using DocVersionId = Id<struct DocVersionIdTag>;
using SessionId = Id<struct SessionIdTag>;
using ProjectId = Id<struct ProjectIdTag>;
using JobId = Id<struct JobIdTag>;
using ChunkId = Id<struct ChunkIdTag>;
using EntityId = Id<struct EntityIdTag>;
using ClaimId = Id<struct ClaimIdTag>;

// A random (version 4) UUID in lower-case hyphenated form, 36 characters.
std::string new_uuid_v4();
// True for a hyphenated UUID text of any version (either letter case).
bool is_uuid_text(std::string_view text);

}  // namespace lumeth

template <typename Tag>
struct std::hash<lumeth::Id<Tag>> {
    std::size_t operator()(const lumeth::Id<Tag>& id) const noexcept { return std::hash<std::string>{}(id.str()); }
};
