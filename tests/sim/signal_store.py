"""The desktop client's GitHub signal store, written the way the client writes it:
"<directory of the configuration>/data/signals-<storage partition>.sqlite", mode 0600, with the
tables `signal` (one received GitHub delivery) and `consumer_delivery` (its delivery to each
consumer; the bridge is the consumer "github_conversation").

    store = SignalStore(path).create()
    store.add(github_signal(task, "delivery-1", review_message))
    store.status(signal_id)            # "pending", "sent" or "failed"
    with store.write_lock(): ...       # holds the write lock as the client does while it writes
"""

import contextlib
import hashlib
import json
import os
import sqlite3

CONSUMER = "github_conversation"


def signal_id(delivery_id):
    return hashlib.sha256(("github:" + delivery_id).encode()).hexdigest()[:32]


def github_signal(task, delivery_id, github_message, received_at=1700000000, closed=False,
                  repository="o/r", repository_id="77", number=None):
    """The payload the client stores for a GitHub delivery on the artifact and binding of `task`
    (a bound handoff: its `object` and `binding_id`)."""
    obj = task["object"]
    return {"id": signal_id(delivery_id), "source_event_id": delivery_id,
            "local_binding_id": task["binding_id"], "object": obj, "repository": repository,
            "repository_id": repository_id,
            "number": number if number is not None else int(obj["native_id"]),
            "received_at": received_at, "github_message": github_message, "closed": closed}


class SignalStore:
    def __init__(self, path):
        self.path = str(path)

    def _connect(self):
        return sqlite3.connect(self.path, timeout=10, isolation_level=None)

    def create(self, mode=0o600, loose=False):
        """Creates the tables; `loose` leaves their columns without types or constraints, so
        that an id is kept as whatever was inserted (a blob, an integer) and a payload may be
        NULL."""
        os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        with contextlib.closing(self._connect()) as db:
            if loose:
                db.executescript(
                    "CREATE TABLE IF NOT EXISTS signal(id, source_id, payload, received_at);"
                    "CREATE TABLE IF NOT EXISTS consumer_delivery(signal_id, consumer_id,"
                    " status);")
            else:
                db.executescript(
                    "CREATE TABLE IF NOT EXISTS signal(id TEXT PRIMARY KEY,"
                    " source_id TEXT NOT NULL, payload TEXT NOT NULL,"
                    " received_at INTEGER NOT NULL);"
                    "CREATE TABLE IF NOT EXISTS consumer_delivery(signal_id TEXT NOT NULL,"
                    " consumer_id TEXT NOT NULL, status TEXT NOT NULL,"
                    " PRIMARY KEY(signal_id, consumer_id));")
        os.chmod(self.path, mode)
        return self

    def execute(self, sql):
        """Runs one statement of the client's own (a trigger, say)."""
        with contextlib.closing(self._connect()) as db:
            db.execute(sql)

    def add(self, payload, source="github", consumer=CONSUMER, status="pending", row_id=None,
            null_payload=False):
        """Adds a signal row and its delivery. `row_id` (text, bytes or int) is stored as given
        in both tables; `null_payload` stores NULL in place of the payload."""
        row_id = row_id if row_id is not None else payload["id"]
        stored = None if null_payload else json.dumps(payload)
        with contextlib.closing(self._connect()) as db:
            db.execute("INSERT INTO signal(id, source_id, payload, received_at) VALUES(?,?,?,?)",
                       (row_id, source, stored, payload["received_at"]))
            db.execute("INSERT INTO consumer_delivery(signal_id, consumer_id, status)"
                       " VALUES(?,?,?)", (row_id, consumer, status))
        return row_id

    def status(self, row_id, consumer=CONSUMER):
        with contextlib.closing(self._connect()) as db:
            row = db.execute("SELECT status FROM consumer_delivery WHERE signal_id=? AND"
                             " consumer_id=?", (row_id, consumer)).fetchone()
        return row[0] if row else None

    def set_status(self, row_id, status, consumer=CONSUMER):
        with contextlib.closing(self._connect()) as db:
            db.execute("UPDATE consumer_delivery SET status=? WHERE signal_id=? AND"
                       " consumer_id=?", (status, row_id, consumer))

    @contextlib.contextmanager
    def write_lock(self):
        """Holds the database's write lock (readers still read) until the block ends."""
        db = self._connect()
        try:
            db.execute("BEGIN IMMEDIATE")
            yield
            db.execute("ROLLBACK")
        finally:
            db.close()
