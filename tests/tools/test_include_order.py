"""The include-order check: it passes on the tree as it is, and it names an include that runs
against the order."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-include-order.py"


def check(src):
    return subprocess.run([sys.executable, str(SCRIPT), "--src", str(src)],
                          capture_output=True, text=True, timeout=60)


def tree(files):
    """A throwaway src/ with the given files (relative path → text)."""
    top = tempfile.TemporaryDirectory()
    for name, text in files.items():
        path = pathlib.Path(top.name, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return top


class IncludeOrderTest(unittest.TestCase):
    def test_the_tree_keeps_the_order(self):
        result = check(ROOT / "src")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_faults_are_named_with_their_file_and_line(self):
        cases = [
            ("downward include", {"delivery/a.cpp": '#include "base/x.h"\n'}, None),
            ("own folder", {"batches/a.cpp": '#include "batches/b.h"\n'}, None),
            ("upward include", {"base/a.cpp": '// x\n#include "delivery/b.h"\n'},
             "base/a.cpp:2: 'base' includes 'delivery'"),
            ("unknown folder", {"batches/a.h": '#include "gadgets/b.h"\n'},
             "includes unknown folder 'gadgets'"),
            ("folder outside the order", {"gadgets/a.h": '#include "base/b.h"\n'},
             "folder 'gadgets' has no place"),
            ("test support from a test", {"batches/a_test.cpp": '#include "support/w.h"\n'}, None),
            ("test support from the product", {"batches/a.cpp": '#include "support/w.h"\n'},
             "includes unknown folder 'support'"),
        ]
        for name, files, fault in cases:
            with self.subTest(name), tree(files) as src:
                result = check(src)
                if fault is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(fault, result.stderr)


if __name__ == "__main__":
    unittest.main()
