#pragma once

// Artifact bindings: the desktop client's record that an artifact was produced in a given agent
// conversation on this device. The client keeps them in a SQLite store beside the state file
// ("<state path>.bindings.sqlite", schema version 1); the bridge only reads it, afresh on every
// call, so that a binding verified, changed or revoked by the client counts at the next check.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"
#include "storage/config.h"
#include "storage/layout.h"

namespace bridge::intake {

// The task's binding was revoked on this device: its feedback is never delivered.
inline constexpr char kRelationshipDeleted[] = "relationship_deleted";
// The refusals of artifactLink that concern the handoff alone.
inline constexpr char kArtifactIdentityInvalid[] = "artifact_identity_invalid";
inline constexpr char kArtifactLocalBindingMissing[] = "artifact_local_binding_missing";
inline constexpr char kArtifactBindingMismatch[] = "artifact_binding_mismatch";

// The binding payload as the bridge checks it: the members of a Link plus the device the binding
// was made on.
struct BindingPayload {
  protocol::Link link;
  std::string deviceId;

  template <class V, class Self>
  static void fields(V& v, Self& self) {
    protocol::Link::fields(v, self.link);
    v("device_id", self.deviceId);
  }
};

// "<state path>.bindings.sqlite".
std::string bindingStorePath(const std::string& statePath);

// Reads the binding row of `objectKey` and returns its payload text once the store and the row
// passed every check:
//   - the store's own failure to stat (a missing file, for example) is returned unchanged;
//   - anything but a regular file (a symbolic link included) or any group or other permission
//     bit: "artifact_storage_permissions";
//   - PRAGMA user_version other than 1: "artifact_storage_upgrade_required";
//   - no row: sqliteNoRows(), so that callers can tell a missing binding from a broken store;
//   - a payload that does not decode as a BindingPayload: the decoding error;
//   - a row that is not consistent (payload object valid with externalId equal to the key,
//     origin present with the row's binding_id and status, payload device equal to the row's
//     device) or that has a NULL column: "artifact_storage_corrupt".
Result<std::string> readArtifactBindingPayload(const std::string& statePath,
                                               std::string_view objectKey);

// The same, decoding the payload into any record that accepts it (a BindingPayload, or a record
// that adds its own members such as `original_sender`).
template <class T>
Error readArtifactBinding(const std::string& statePath, std::string_view objectKey, T& out) {
  Result<std::string> payload = readArtifactBindingPayload(statePath, objectKey);
  if (!payload)
    return payload.error();
  return json::decode(*payload, out);
}

// Whether the desktop client has revoked `binding` on `device`. A missing store or a store
// without the revocation table means not revoked. A store that is a link, not a regular file or
// open to group or others fails with "artifact_storage_permissions"; database errors are
// returned.
Result<bool> artifactRevoked(const std::string& statePath, std::string_view device,
                             std::string_view binding);

// The verified binding link of a handoff, checked in this order:
//   "artifact_identity_invalid"       bindings off, or the task's object is not a valid artifact;
//   (revocation lookup error)         returned unchanged, except that a store failing the file
//                                     rules gives "artifact_storage_unavailable";
//   "relationship_deleted"            the task's binding was revoked on this device;
//   "artifact_local_binding_missing"  no row for the object;
//   "artifact_storage_unavailable"    any other failure to read the binding;
//   "artifact_binding_mismatch"       the binding's object, device, origin (version 1,
//                                     "verified", id equal to the task's binding_id, proof equal
//                                     to the task's route_proof), session or agent disagree.
Result<protocol::Link> artifactLink(const storage::Config& cfg,
                                    const storage::StorageLayout& layout,
                                    const protocol::Task& task);

}  // namespace bridge::intake
