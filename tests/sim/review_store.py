"""The desktop client's review database, as the desktop client creates and fills it: rounds, the
jobs recorded for their feedback items, and the jobs' reports. The bridge opens it in place and
never creates it.

    store = ReviewStore(path).create()
    store.add_round("round-1", active=1, target=ReviewStore.target(session=..., agent=...))
    store.rows("SELECT ref, phase FROM jobs")
"""

import hashlib
import json
import os
import sqlite3

SCHEMA = """
CREATE TABLE rounds (id TEXT PRIMARY KEY, active INTEGER NOT NULL, target TEXT NOT NULL);
CREATE TABLE jobs (ref TEXT NOT NULL UNIQUE, round_id TEXT NOT NULL, feedback TEXT NOT NULL,
                   revision INTEGER NOT NULL, body TEXT, phase TEXT NOT NULL);
CREATE TABLE reports (ref TEXT NOT NULL, sequence INTEGER NOT NULL, payload TEXT NOT NULL,
                      sent INTEGER NOT NULL DEFAULT 0, fingerprint TEXT,
                      PRIMARY KEY (ref, sequence));
"""


def job_ref(round_id, item_id, revision=1):
    """The reference of the job for one revision of an item."""
    return hashlib.sha256(("%s/%s/%d" % (round_id, item_id, revision)).encode()).hexdigest()


def item(item_id, round_id, description="Make the header darker", revision=1, **extra):
    """A feedback item as the service hands it out."""
    value = {"id": item_id, "spaceId": round_id, "revision": revision,
             "description": description, "capture": {"selector": "header"}}
    value.update(extra)
    return value


class ReviewStore:
    def __init__(self, path):
        self.path = path

    def create(self, mode=0o600):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with self._connect() as db:
            db.executescript(SCHEMA)
        os.chmod(self.path, mode)
        return self

    def _connect(self):
        return sqlite3.connect(self.path, timeout=5, isolation_level=None)

    @staticmethod
    def target(session, agent, work_context=None, object_key="", binding=""):
        return json.dumps({"objectKey": object_key, "session": session, "agent": agent,
                           "work_context": work_context, "binding": binding})

    def add_round(self, round_id, target, active=1):
        self.execute("INSERT INTO rounds(id, active, target) VALUES (?, ?, ?)",
                     (round_id, active, target))

    def add_job(self, ref, round_id, feedback, phase, body, revision=1):
        self.execute("INSERT INTO jobs(ref, round_id, feedback, revision, body, phase) "
                     "VALUES (?, ?, ?, ?, ?, ?)", (ref, round_id, feedback, revision, body, phase))

    def execute(self, sql, params=()):
        db = self._connect()
        try:
            db.execute(sql, params)
        finally:
            db.close()

    def rows(self, sql, params=()):
        db = self._connect()
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()
