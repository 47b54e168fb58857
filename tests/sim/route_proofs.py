"""Route proofs and artifact binding stores, written the way the collaboration service and the
desktop client write them, for tests that build valid and invalid handoffs.

A route proof is base64url(claims JSON) "." base64url(Ed25519 signature), both without
padding; the signature covers the first part's characters. The binding store is the desktop
client's SQLite file "<state path>.bindings.sqlite" (user_version 1) with the tables
artifact_bindings(object_key, payload, binding_id, device_id, status) and
artifact_revocations(device_id, binding_id).

In Python:

    key = signing_key(b"\\x07" * 32)
    cfg["route_public_key"] = {"x": public_key_b64(key)}
    task = handoff("task-1", github_pr(42), binding_id="0" * 32)
    task["route_proof"] = sign_proof(key, claims_for(task, cfg))
    store = BindingStore(state_path + ".bindings.sqlite").create()
    store.put(link_for(task), device=cfg["device_id"])
    store.revoke(cfg["device_id"], task["binding_id"])

As a program (for C++ tests):

    python3 -m sim.route_proofs pubkey KEY_HEX           the public key, base64url
    python3 -m sim.route_proofs sign KEY_HEX CLAIMS      a proof over the claims JSON text
    python3 -m sim.route_proofs store PATH LAYOUT_JSON   creates a store from
                                                         {"user_version", "bindings": [{"link",
                                                         "device", "status"?, ...}],
                                                         "revocations": [[device, binding]]}
"""

import base64
import json
import os
import sqlite3
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

GITHUB_HOST = "github.com"


def b64url(data):
    """URL-safe base64 without padding."""
    if isinstance(data, str):
        data = data.encode()
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def signing_key(private_bytes):
    return Ed25519PrivateKey.from_private_bytes(bytes(private_bytes))


def public_key_b64(key):
    raw = key.public_key().public_bytes(serialization.Encoding.Raw,
                                        serialization.PublicFormat.Raw)
    return b64url(raw)


def sign_proof(key, claims):
    """The proof of `claims` (a dict, or JSON text taken as it is)."""
    text = claims if isinstance(claims, str) else compact(claims)
    first = b64url(text)
    return first + "." + b64url(key.sign(first.encode()))


def artifact_id(provider, instance, kind, native_id):
    return f"artifact:v1:{provider}:{instance}:{kind}:{native_id}"


def github_pr(number):
    number = str(number)
    return {"identity_version": 1, "instance": GITHUB_HOST, "native_id": number,
            "provider": "github", "kind": "pull_request",
            "externalId": artifact_id("github", GITHUB_HOST, "pull_request", number),
            "url": f"https://github.com/o/r/pull/{number}"}


def handoff(task_id, obj, binding_id, session="session-1", agent="agent-1", message=None,
            kind="github_comment", work_context=None):
    """A handoff bound through an artifact binding (route_proof still to be set)."""
    task = {"binding_version": 1, "binding_id": binding_id, "execution_kind": kind,
            "object": obj, "origin_id": binding_id, "id": task_id,
            "target_session_id": session, "target_agent_id": agent,
            "message": message if message is not None else compact({"type": "note",
                                                                     "text": task_id})}
    if work_context is not None:
        task["work_context"] = work_context
    return task


def claims_for(task, cfg):
    """The claims that fit `task` under configuration `cfg`."""
    context = task.get("work_context") or {}
    return {"v": 1, "service": cfg["origin_service"], "space": cfg["space_id"],
            "device": cfg["device_id"], "object": task["object"]["externalId"],
            "session": "", "agent": "", "purpose": "artifact-binding",
            "binding_id": task["binding_id"], "runtime": context.get("runtime", "")}


def link_for(task, status="verified"):
    """The binding link the desktop client stores for `task`."""
    link = {"object": task["object"],
            "origin": {"binding_version": 1, "proof": task.get("route_proof", ""),
                       "id": task["binding_id"], "marker": "", "status": status},
            "repo": "", "pr_number": 0,
            "session_id": task["target_session_id"], "agent_id": task["target_agent_id"]}
    if "work_context" in task:
        link["work_context"] = task["work_context"]
    return link


class BindingStore:
    def __init__(self, path):
        self.path = str(path)

    def _connect(self):
        return sqlite3.connect(self.path, isolation_level=None)

    def create(self, user_version=1, revocations=True, mode=0o600):
        db = self._connect()
        try:
            db.execute("CREATE TABLE artifact_bindings(object_key TEXT PRIMARY KEY, payload TEXT,"
                       " binding_id TEXT, device_id TEXT, status TEXT)")
            if revocations:
                db.execute("CREATE TABLE artifact_revocations(device_id TEXT, binding_id TEXT)")
            db.execute(f"PRAGMA user_version={int(user_version)}")
        finally:
            db.close()
        os.chmod(self.path, mode)
        return self

    def put(self, link, device, status=None, binding_id=None, object_key=None, extra=None,
            payload=None):
        """Stores the binding row of `link`; the columns follow the payload unless given."""
        body = dict(link, device_id=device, **(extra or {}))
        origin = link.get("origin") or {}
        row = (object_key if object_key is not None else link["object"]["externalId"],
               payload if payload is not None else compact(body),
               binding_id if binding_id is not None else origin.get("id", ""),
               device,
               status if status is not None else origin.get("status", ""))
        db = self._connect()
        try:
            db.execute("INSERT OR REPLACE INTO artifact_bindings(object_key,payload,binding_id,"
                       "device_id,status) VALUES(?,?,?,?,?)", row)
        finally:
            db.close()

    def revoke(self, device, binding_id):
        db = self._connect()
        try:
            db.execute("INSERT INTO artifact_revocations(device_id,binding_id) VALUES(?,?)",
                       (device, binding_id))
        finally:
            db.close()


def main(argv):
    if len(argv) == 2 and argv[0] == "pubkey":
        print(public_key_b64(signing_key(bytes.fromhex(argv[1]))))
    elif len(argv) == 3 and argv[0] == "sign":
        print(sign_proof(signing_key(bytes.fromhex(argv[1])), argv[2]))
    elif len(argv) == 3 and argv[0] == "store":
        layout = json.loads(argv[2])
        store = BindingStore(argv[1]).create(layout.get("user_version", 1))
        for row in layout.get("bindings", []):
            store.put(row["link"], row["device"], status=row.get("status"),
                      extra=row.get("extra"))
        for device, binding in layout.get("revocations", []):
            store.revoke(device, binding)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
