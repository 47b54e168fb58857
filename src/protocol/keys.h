#pragma once

// Pure key functions that name files and map entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace bridge::protocol {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string Hash(std::string_view text);

// The repository lower-cased, "#", the number in decimal: "owner/repo#7".
std::string LinkKey(std::string_view repo, std::int64_t number);

// LinkKey(repo, number) when repositoryID is 0 or negative, else "id:<repositoryID>#<number>".
std::string TargetKey(std::string_view repo, std::int64_t repositoryID, std::int64_t number);

// The key of the thing a task or link is about: the object's externalId when it has identity
// version 1; "provider:kind:externalId" for an object of any provider but exactly "github";
// otherwise TargetKey(repo, repositoryID, number).
std::string ObjectTargetKey(const std::optional<ObjectRef>& object, std::string_view repo,
                            std::int64_t repositoryID, std::int64_t number);

}  // namespace bridge::protocol
