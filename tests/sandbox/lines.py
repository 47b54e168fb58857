"""Progress lines of a running bridge: its standard error read line by line while it runs."""

import json
import threading
import time


class StderrLines:
    """Collects a process's standard error; JSON lines are parsed, other lines kept as text.
    `on_line`, when given, sees every line as it arrives (from the reading thread)."""

    def __init__(self, process, on_line=None):
        self.lines = []
        self._on_line = on_line
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(process.stderr,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for text in stream:
            text = text.rstrip("\n")
            try:
                line = json.loads(text)
            except ValueError:
                line = text
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
            if self._on_line is not None:
                self._on_line(line)

    def _matching(self, module, status, fields):
        return [line for line in self.lines if isinstance(line, dict)
                and (module is None or line.get("module") == module)
                and (status is None or line.get("status") == status)
                and all(line.get(k) == v for k, v in fields.items())]

    def matching(self, module=None, status=None, **fields):
        with self._cond:
            return self._matching(module, status, fields)

    def wait(self, module=None, status=None, count=1, timeout=15, **fields):
        """Waits until `count` lines match; returns them or raises AssertionError."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = self._matching(module, status, fields)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {module}/{status} line {fields}; "
                                         f"stderr so far: {self.lines}")
                self._cond.wait(left)

    def text(self):
        """The lines that were not JSON."""
        with self._cond:
            return [line for line in self.lines if isinstance(line, str)]

    def join(self, timeout=10):
        self._thread.join(timeout)
