/*
 * Reads the binding store kept beside the state file. It offers a revocation lookup and a
 * binding-row reader, and each one lstat-checks the file's type and mode and then opens it
 * read-only afresh on every call. artifactLink joins the two for a handoff: it validates the
 * task's object, asks whether the binding was revoked, then reads and decodes the row and compares
 * it with the configuration and the task. Because the revocation lookup runs first, a revoked
 * binding is reported even when its row is missing or broken. The errors of the two reads map to
 * handoff codes differently.
 */
#include "intake/artifact_bindings.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/sqlite.h"
#include "intake/artifact_identity.h"
#include "protocol/codes.h"

namespace bridge::intake {

namespace {

// Status of the store without following a link, and the permission rule shared by every read.
// `missing` is set (and success returned) when the file does not exist and the caller accepts
// that.
Error checkStore(const std::string& path, bool* missing) {
  // lstat does not follow links, so a symbolic link reports its own mode and fails the
  // regular-file test even when its target is a private regular file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, before any later call can change errno.
    int err = errno;
    // Absence is accepted only for ENOENT and only when the caller passed `missing`. Every other
    // stat failure, and ENOENT with nullptr, becomes an error whose text starts with "stat ".
    if (missing && err == ENOENT) {
      *missing = true;
      return {};
    }
    return Error::fromErrno("stat " + path, err);
  }
  // The 077 mask covers every group and other bit: 0600 passes, while 0640 and 0604 fail. A
  // directory fails whatever its mode.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
    return Error("artifact_storage_permissions");
  return {};
}

// Read-only, so that neither reader changes the file or leaves a journal beside it, as
// ReaderNeverWritesTheStore checks.
Result<SqliteDatabase> openStore(const std::string& path) {
  return SqliteDatabase::open(path, SqliteDatabase::Mode::kReadOnly);
}

}  // namespace

std::string bindingStorePath(const std::string& statePath) {
  // For example "/x/state.json" gives "/x/state.json.bindings.sqlite".
  return statePath + ".bindings.sqlite";
}

Result<std::string> readArtifactBindingPayload(const std::string& statePath,
                                               std::string_view objectKey) {
  const std::string path = bindingStorePath(statePath);
  // nullptr here: a missing store is an error for the binding reader, unlike for artifactRevoked.
  if (Error err = checkStore(path, nullptr))
    return err;
  Result<SqliteDatabase> db = openStore(path);
  if (!db)
    return db.error();

  // The schema version is checked before any table is touched, so user_version 0 or 2 gives
  // "artifact_storage_upgrade_required" rather than a query error.
  Result<std::int64_t> version = db->queryInt("PRAGMA user_version");
  if (!version)
    return version.error();
  if (*version != 1)
    return Error("artifact_storage_upgrade_required");

  // The key is bound as a parameter, and step() runs once, so only the first matching row is ever
  // read.
  Result<SqliteStatement> select = db->prepare(
      "SELECT payload,binding_id,device_id,status FROM artifact_bindings WHERE object_key=?");
  if (!select)
    return select.error();
  if (Error err = select->bindAll(objectKey))
    return err;
  Result<bool> row = select->step();
  if (!row)
    return row.error();
  // No row gives sqliteNoRows(), which artifactLink turns into "artifact_local_binding_missing"
  // instead of a storage failure.
  if (!*row)
    return sqliteNoRows();
  std::optional<std::string> payload = select->columnText(0);
  std::optional<std::string> bindingId = select->columnText(1);
  std::optional<std::string> deviceId = select->columnText(2);
  std::optional<std::string> status = select->columnText(3);
  // A column that columnText cannot return as text, such as a NULL, makes the row corrupt before
  // any decoding.
  if (!payload || !bindingId || !deviceId || !status)
    return Error("artifact_storage_corrupt");

  BindingPayload binding;
  // Decoding errors pass unchanged; the tests expect their text to begin with "json".
  if (Error err = json::decode(*payload, binding))
    return err;
  const protocol::Link& link = binding.link;
  // The payload is tied to its own row: key, binding id, status and device must agree. The
  // configuration and task are not consulted here.
  const bool consistent = validArtifactObject(link.object) &&
                          link.object->externalId == objectKey && link.origin &&
                          link.origin->id == *bindingId && link.origin->status == *status &&
                          binding.deviceId == *deviceId;
  if (!consistent)
    return Error("artifact_storage_corrupt");
  // The raw text is returned so that readArtifactBinding can decode it into richer records as
  // well.
  return std::move(*payload);
}

Result<bool> artifactRevoked(const std::string& statePath, std::string_view device,
                             std::string_view binding) {
  const std::string path = bindingStorePath(statePath);
  bool missing = false;
  if (Error err = checkStore(path, &missing))
    return err;
  // A store that does not exist yet has no revocations.
  if (missing)
    return false;
  Result<SqliteDatabase> db = openStore(path);
  if (!db)
    return db.error();
  // The table is looked up by name first, so a store created without revocations answers false
  // instead of raising a query error.
  Result<std::int64_t> tables =
      db->queryInt("SELECT count(*) FROM sqlite_master WHERE name='artifact_revocations'");
  if (!tables)
    return tables.error();
  if (*tables == 0)
    return false;
  // Both values are bound as parameters and compared exactly, so case, suffixes and quote
  // characters all count.
  Result<std::int64_t> rows =
      db->queryInt("SELECT count(*) FROM artifact_revocations WHERE device_id=? AND binding_id=?",
                   device, binding);
  if (!rows)
    return rows.error();
  // Any positive count, duplicates included, means revoked.
  return *rows > 0;
}

Result<protocol::Link> artifactLink(const storage::Config& cfg,
                                    const storage::StorageLayout& layout,
                                    const protocol::Task& task) {
  // Checked before any file access, so a disabled feature or a bad object never reaches the store.
  if (!cfg.artifact_bindings || !validArtifactObject(task.object))
    return Error(kArtifactIdentityInvalid);

  // Revocation is looked up with the task's binding id and this device's id, before the row is
  // read.
  Result<bool> revoked = artifactRevoked(layout.statePath, cfg.device_id, task.bindingId);
  if (!revoked) {
    // A store that fails the file rules is unusable for the binding as well: the handoff sees
    // the same "artifact_storage_unavailable" whichever of the two reads met it first.
    if (revoked.error().is("artifact_storage_permissions"))
      return Error::wrap("artifact_storage_unavailable", revoked.error());
    // Other revocation errors, such as "sqlite_notadb" for a file that is not a database, reach
    // the handoff unchanged.
    return revoked.error();
  }
  if (*revoked)
    return Error(kRelationshipDeleted);

  BindingPayload binding;
  // This second read re-opens and re-checks the store independently of the revocation lookup.
  if (Error err = readArtifactBinding(layout.statePath, task.object->externalId, binding)) {
    // Only a missing row is told apart; stat, version, decoding and corruption errors all become
    // "artifact_storage_unavailable".
    if (err.wraps(sqliteNoRows()))
      return Error(kArtifactLocalBindingMissing);
    return Error::wrap("artifact_storage_unavailable", err);
  }

  const protocol::Link& link = binding.link;
  // This goes beyond the reader's consistency check. The row must also belong to this device and
  // carry version 1, status verified, the task's binding id and route proof, and non-empty session
  // and agent ids.
  const bool matches =
      validArtifactObject(link.object) && link.object->externalId == task.object->externalId &&
      binding.deviceId == cfg.device_id && link.origin && link.origin->bindingVersion == 1 &&
      link.origin->status == protocol::kOriginVerified && link.origin->id == task.bindingId &&
      link.origin->proof == task.routeProof && !link.sessionId.empty() && !link.agentId.empty();
  if (!matches)
    return Error(kArtifactBindingMismatch);
  return link;
}

}  // namespace bridge::intake
