/*
 * Builds the string keys for stored files and map entries from a text hash, a repository and
 * number, or an external object.
 */
#include "protocol/keys.h"

#include "base/crypto.h"
#include "base/text.h"

namespace bridge::protocol {

std::string Hash(std::string_view text) {
  return sha256Hex(text);
}

std::string LinkKey(std::string_view repo, std::int64_t number) {
  return toLowerUnicode(repo) + "#" + std::to_string(number);
}

std::string TargetKey(std::string_view repo, std::int64_t repositoryID, std::int64_t number) {
  if (repositoryID <= 0)
    return LinkKey(repo, number);
  // For example, repositoryID 42 and number 5 give "id:42#5". The repository name is ignored in
  // this form, so a renamed repository keeps its key.
  return "id:" + std::to_string(repositoryID) + "#" + std::to_string(number);
}

std::string ObjectTargetKey(const std::optional<ObjectRef>& object, std::string_view repo,
                            std::int64_t repositoryID, std::int64_t number) {
  // This check comes first, so a version-1 object is keyed by its externalId alone whatever its
  // provider, for example "AbC" even for github.
  if (object && object->identityVersion == 1)
    return object->externalId;
  // For example, provider "notion", kind "Page" and externalId "AbC" give "notion:Page:AbC", with
  // case kept as given.
  if (object && object->provider != "github")
    return object->provider + ":" + object->kind + ":" + object->externalId;
  return TargetKey(repo, repositoryID, number);
}

}  // namespace bridge::protocol
