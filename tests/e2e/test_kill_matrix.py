"""The kill -9 matrix (kill_matrix.py) in its short form: about 30 kills of `bridge run` at random
moments, website review jobs among the handoffs and notification pumps killed beside them, with
every promise checked after each kill and at the end. The seed comes from
KILL_MATRIX_SEED when set, so a failure seen in CI can be played again."""

import io
import os
import random
import shutil
import tempfile
import unittest

from kill_matrix import Matrix


class KillMatrix(unittest.TestCase):
    def test_no_handoff_is_lost_or_settled_without_the_user_across_kills(self):
        seed = int(os.environ.get("KILL_MATRIX_SEED") or random.SystemRandom().randrange(2 ** 32))
        print("kill matrix seed %d (KILL_MATRIX_SEED plays it again)" % seed, flush=True)
        root = tempfile.mkdtemp(prefix="bridge-kill-matrix-")
        out = io.StringIO()
        try:
            matrix = Matrix(root, seed, 30, out=out)
            ok = matrix.run()
        finally:
            shutil.rmtree(root, ignore_errors=True)
        self.assertTrue(ok, out.getvalue())
        # The run reached the moments it is meant to spread over.
        self.assertGreater(sum(matrix.kills.values()), 20, out.getvalue())
        self.assertTrue(matrix.decisions, "no outcome waited for the user: " + out.getvalue())
        # Website review jobs and notification pumps ran among the kills.
        self.assertTrue(matrix.reviews.executions(), "no review job ran: " + out.getvalue())
        self.assertTrue(matrix.pumps.sim.delivered, "no notification sent: " + out.getvalue())
        self.assertTrue(any(kind.startswith("pump ") for kind in matrix.kills),
                        "no pump was killed: " + out.getvalue())


if __name__ == "__main__":
    unittest.main()
