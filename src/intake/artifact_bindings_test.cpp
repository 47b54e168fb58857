/*
 * Exercises the binding reader and artifactLink against a store prepared by HandoffWorld, whose
 * task has a verified binding made on "device-1". Table-driven tests damage the store file or
 * rewrite the task's row. Each case checks two answers: the error prefix from readArtifactBinding
 * and the error artifactLink gives the handoff. Other tests cover the order of refusals, the
 * revocation lookup alone, and that reading leaves the store's bytes untouched.
 */
#include "intake/artifact_bindings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/sqlite.h"
#include "support/handoff_world.h"

namespace bridge::intake {
namespace {

using testing::HandoffWorld;

// SetUp stores a binding for the fixture task, so each test starts from a row that artifactLink
// accepts and changes only what it examines.
class ArtifactBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task = world.task();
    world.storeBinding(task);
  }
  Result<protocol::Link> link() {
    // Uses the fixture's `task`, so a test may change the task or the row before calling it.
    return artifactLink(world.bridge.cfg, world.bridge.layout, task);
  }
  std::string store() const { return world.storePath(); }
  // Rewrites the row of the task's object.
  void writeRow(const std::optional<std::string>& payload,
                const std::optional<std::string>& binding, const std::optional<std::string>& device,
                const std::optional<std::string>& status) {
    // Overwrites the row keyed by the task's object. The case names show that a nullopt argument
    // stands for a NULL column.
    testing::insertBindingRow(store(), task.object->externalId, payload, binding, device, status);
  }

  HandoffWorld world;
  protocol::Task task;
};

TEST_F(ArtifactBindingsTest, ReadsAConsistentVerifiedBinding) {
  BindingPayload payload;
  ASSERT_FALSE(
      readArtifactBinding(world.bridge.layout.statePath, task.object->externalId, payload));
  EXPECT_EQ(payload.deviceId, "device-1");
  EXPECT_EQ(payload.link, world.linkFor(task));

  Result<protocol::Link> found = link();
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, world.linkFor(task));
}

// What the store looks like on disk decides the reader's answer before any row is read; every
// such failure is "artifact_storage_unavailable" to a handoff.
TEST_F(ArtifactBindingsTest, StoreFileRules) {
  struct Case {
    const char* name;
    std::function<void(const std::string& store)> arrange;
    // Compared as a prefix because some errors carry more text, such as "stat " followed by the
    // path.
    std::string readCode;  // a prefix of the reader's error
    // Most store failures reach a handoff wrapped as unavailable; only errors raised inside the
    // revocation lookup's own queries keep their code.
    std::string linkCode = "artifact_storage_unavailable";
  };
  // Permission cases fail in checkStore during the revocation lookup and are wrapped. For
  // "missing", the lookup answers not revoked, and the binding read's stat error is wrapped.
  // Version and missing-table cases fail only in the binding read, since the lookup does not check
  // user_version.
  const Case cases[] = {
      {"group readable", [](const std::string& s) { ::chmod(s.c_str(), 0640); },
       "artifact_storage_permissions"},
      {"other readable", [](const std::string& s) { ::chmod(s.c_str(), 0604); },
       "artifact_storage_permissions"},
      {"symbolic link to a private file",
       [](const std::string& s) {
         ::rename(s.c_str(), (s + ".real").c_str());
         ::symlink((s + ".real").c_str(), s.c_str());
       },
       "artifact_storage_permissions"},
      {"directory",
       [](const std::string& s) {
         ::unlink(s.c_str());
         ::mkdir(s.c_str(), 0700);
       },
       "artifact_storage_permissions"},
      {"missing", [](const std::string& s) { ::unlink(s.c_str()); }, "stat"},
      {"user_version 0",
       [](const std::string& s) { testing::sqliteExec(s, "PRAGMA user_version=0"); },
       "artifact_storage_upgrade_required"},
      {"user_version 2",
       [](const std::string& s) { testing::sqliteExec(s, "PRAGMA user_version=2"); },
       "artifact_storage_upgrade_required"},
      {"not a database",
       [](const std::string& s) {
         ::unlink(s.c_str());
         // Mode 0600 so that the file passes the file rules. The revocation lookup is then the
         // first to query it and returns "sqlite_notadb" unchanged, which is why both codes are
         // the same.
         int fd = ::open(s.c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_EQ(::write(fd, "hello, not sqlite, at all, nope....", 35), 35);
         ::close(fd);
       },
       "sqlite_notadb", "sqlite_notadb"},
      {"no bindings table",
       [](const std::string& s) { testing::sqliteExec(s, "DROP TABLE artifact_bindings"); },
       "sqlite_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case, because the arrangements delete, rename or replace the store.
    HandoffWorld w;
    protocol::Task t = w.task();
    w.storeBinding(t);
    c.arrange(w.storePath());
    BindingPayload payload;
    Error err = readArtifactBinding(w.bridge.layout.statePath, t.object->externalId, payload);
    // The substring of an error shorter than the prefix is shorter than the prefix itself, so such
    // an error cannot compare equal by accident.
    EXPECT_EQ(err.text().substr(0, c.readCode.size()), c.readCode) << err.text();
    Result<protocol::Link> found = artifactLink(w.bridge.cfg, w.bridge.layout, t);
    ASSERT_FALSE(found.ok());
    // The revocation lookup reads the store first; its database errors pass unchanged.
    EXPECT_EQ(found.error().code(), c.linkCode) << found.error().text();
  }
}

TEST_F(ArtifactBindingsTest, RowConsistency) {
  const protocol::Link good = world.linkFor(task);
  const std::string device = world.bridge.cfg.device_id;
  // Builds a payload from the good link after `change`, made on "device-1" unless told otherwise.
  // Each case then breaks exactly one agreement between the payload and the row.
  auto payloadWith = [&](const std::function<void(protocol::Link&)>& change,
                         const std::string& payloadDevice = "device-1") {
    protocol::Link l = good;
    change(l);
    return world.payloadFor(l, payloadDevice);
  };
  struct Case {
    const char* name;
    std::optional<std::string> payload, binding, device, status;
    std::string code;
  };
  const Case cases[] = {
      {"status column differs from the payload's origin", payloadWith([](protocol::Link&) {}),
       task.bindingId, device, "pending", "artifact_storage_corrupt"},
      {"binding column differs", payloadWith([](protocol::Link&) {}), "other-binding", device,
       "verified", "artifact_storage_corrupt"},
      {"device column differs", payloadWith([](protocol::Link&) {}), task.bindingId, "device-2",
       "verified", "artifact_storage_corrupt"},
      {"payload without origin", payloadWith([](protocol::Link& l) { l.origin.reset(); }),
       task.bindingId, device, "verified", "artifact_storage_corrupt"},
      {"payload object invalid",
       payloadWith([](protocol::Link& l) { l.object->identityVersion = 0; }), task.bindingId,
       device, "verified", "artifact_storage_corrupt"},
      {"payload object is another artifact",
       payloadWith([](protocol::Link& l) { l.object = testing::githubPR("43"); }), task.bindingId,
       device, "verified", "artifact_storage_corrupt"},
      {"payload not JSON", "{not json", task.bindingId, device, "verified", "json"},
      {"payload of the wrong shape", "[1,2]", task.bindingId, device, "verified", "json"},
      {"NULL payload", std::nullopt, task.bindingId, device, "verified",
       "artifact_storage_corrupt"},
      {"NULL status", payloadWith([](protocol::Link&) {}), task.bindingId, device, std::nullopt,
       "artifact_storage_corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same row, so the cases do not accumulate.
    writeRow(c.payload, c.binding, c.device, c.status);
    BindingPayload payload;
    Error err =
        readArtifactBinding(world.bridge.layout.statePath, task.object->externalId, payload);
    ASSERT_TRUE(err.failed());
    // A prefix, since decoding errors add detail after "json".
    EXPECT_EQ(std::string(err.text()).substr(0, c.code.size()), c.code) << err.text();
    Result<protocol::Link> found = link();
    ASSERT_FALSE(found.ok());
    // None of these is a missing row, so every one reaches the handoff as
    // "artifact_storage_unavailable".
    EXPECT_EQ(found.error().text(), "artifact_storage_unavailable");
  }
}

TEST_F(ArtifactBindingsTest, MissingRowIsDistinct) {
  // Object "43" has no stored row, while the revocation lookup still succeeds.
  protocol::Task other = world.task("task-2", "43");
  BindingPayload payload;
  Error err = readArtifactBinding(world.bridge.layout.statePath, other.object->externalId, payload);
  // The reader keeps the no-rows error recognisable through readArtifactBinding's decoding step.
  EXPECT_TRUE(err.wraps(sqliteNoRows())) << err.text();
  Result<protocol::Link> found = artifactLink(world.bridge.cfg, world.bridge.layout, other);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), "artifact_local_binding_missing");
}

// A consistent row that does not fit the handoff.
TEST_F(ArtifactBindingsTest, BindingMismatch) {
  // Each change edits the payload and row together, so the reader's consistency check passes and
  // only artifactLink's comparison with the task and configuration fails.
  struct Case {
    const char* name;
    std::function<void(protocol::Link&, std::string& device)> change;
  };
  const Case cases[] = {
      {"not verified", [](protocol::Link& l, std::string&) { l.origin->status = "pending"; }},
      {"binding version 0", [](protocol::Link& l, std::string&) { l.origin->bindingVersion = 0; }},
      {"binding version 2", [](protocol::Link& l, std::string&) { l.origin->bindingVersion = 2; }},
      {"another binding id",
       [](protocol::Link& l, std::string&) { l.origin->id = HandoffWorld::bindingIdFor("77"); }},
      {"proof differs by one character",
       [](protocol::Link& l, std::string&) {
         // Replaces the last character with 'A', or with 'B' when it already is 'A', so the proof
         // always differs in exactly one character.
         char& last = l.origin->proof.back();
         last = last == 'A' ? 'B' : 'A';
       }},
      {"made on another device", [](protocol::Link&, std::string& d) { d = "device-2"; }},
      {"no session", [](protocol::Link& l, std::string&) { l.sessionId.clear(); }},
      {"no agent", [](protocol::Link& l, std::string&) { l.agentId.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Link l = world.linkFor(task);
    std::string device = world.bridge.cfg.device_id;
    c.change(l, device);
    // The binding id, device and status columns are taken from the changed link, which keeps the
    // row consistent with its payload.
    writeRow(world.payloadFor(l, device), l.origin->id, device, l.origin->status);
    Result<protocol::Link> found = link();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().text(), "artifact_binding_mismatch");
  }
}

TEST_F(ArtifactBindingsTest, IdentityAndRevocationComeFirst) {
  protocol::Task invalid = task;
  // "042" breaks the number form's no-leading-zero rule, while the externalId stays the original
  // text.
  invalid.object->nativeId = "042";
  EXPECT_EQ(artifactLink(world.bridge.cfg, world.bridge.layout, invalid).error().text(),
            "artifact_identity_invalid");
  protocol::Task without = task;
  without.object.reset();
  EXPECT_EQ(artifactLink(world.bridge.cfg, world.bridge.layout, without).error().text(),
            "artifact_identity_invalid");
  // With bindings off, even the valid fixture task is refused as an invalid identity; the flag is
  // restored for the revocation checks below.
  world.bridge.cfg.artifact_bindings = false;
  EXPECT_EQ(link().error().text(), "artifact_identity_invalid");
  world.bridge.cfg.artifact_bindings = true;

  // A revocation recorded for another device does not affect this one.
  testing::insertRevocation(store(), "device-2", task.bindingId);
  ASSERT_TRUE(link().ok());
  testing::insertRevocation(store(), "device-1", task.bindingId);
  EXPECT_EQ(link().error().text(), "relationship_deleted");
  // Revoked wins even when the binding row itself is gone or broken.
  writeRow("{broken", task.bindingId, "device-1", "verified");
  // A row that no longer decodes does not matter, because revocation is checked before the row is
  // read.
  EXPECT_EQ(link().error().text(), "relationship_deleted");
}

TEST_F(ArtifactBindingsTest, RevocationLookup) {
  // Fixture store with no revocation rows gives a successful false.
  Result<bool> revoked = artifactRevoked(world.bridge.layout.statePath, "device-1", task.bindingId);
  ASSERT_TRUE(revoked.ok());
  EXPECT_FALSE(*revoked);

  testing::insertRevocation(store(), "device-1", task.bindingId);
  revoked = artifactRevoked(world.bridge.layout.statePath, "device-1", task.bindingId);
  ASSERT_TRUE(revoked.ok());
  EXPECT_TRUE(*revoked);
  // Exact, case-sensitive comparison of both columns.
  EXPECT_FALSE(*artifactRevoked(world.bridge.layout.statePath, "DEVICE-1", task.bindingId));
  // An extra character means no match, because the comparison is for equality, not a prefix.
  EXPECT_FALSE(*artifactRevoked(world.bridge.layout.statePath, "device-1", task.bindingId + "0"));
  // The quote characters reach SQLite as a bound value, not as SQL, so they match no device.
  EXPECT_FALSE(
      *artifactRevoked(world.bridge.layout.statePath, "device-1' OR '1'='1", task.bindingId));

  // Without the table the answer is false, not an error.
  testing::sqliteExec(store(), "DROP TABLE artifact_revocations");
  revoked = artifactRevoked(world.bridge.layout.statePath, "device-1", task.bindingId);
  ASSERT_TRUE(revoked.ok());
  EXPECT_FALSE(*revoked);

  ::unlink(store().c_str());
  // An absent file also gives false, through the ENOENT branch of the file check.
  revoked = artifactRevoked(world.bridge.layout.statePath, "device-1", task.bindingId);
  ASSERT_TRUE(revoked.ok());
  EXPECT_FALSE(*revoked);
}

TEST_F(ArtifactBindingsTest, ReaderNeverWritesTheStore) {
  struct stat before {};
  // The stat and bytes are taken before any read, so the comparison covers both readers.
  ASSERT_EQ(::stat(store().c_str(), &before), 0);
  const std::string bytes = testing::readFile(store());
  ASSERT_TRUE(link().ok());
  ASSERT_TRUE(artifactRevoked(world.bridge.layout.statePath, "device-1", task.bindingId).ok());
  EXPECT_EQ(testing::readFile(store()), bytes);
  // A rollback journal would appear beside the store if either reader had written.
  EXPECT_FALSE(::access((store() + "-journal").c_str(), F_OK) == 0);
}

}  // namespace
}  // namespace bridge::intake
