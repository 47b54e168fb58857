"""`bridge desktop-register` against a simulated desktop client listening on a unix socket in
the test's own directory."""

import json
import os
import pwd
import socket
import unittest

from harness import BridgeCase
from sim.desktop_sim import DesktopSim

REQUIRED = "socket_repo_pr_session_service_space_required\n"
UNAVAILABLE = "pivrex_desktop_unavailable: start the desktop client and select its service\n"
REGISTERED = "Pivrex artifact registered with the verified original session.\n"


class DesktopRegister(BridgeCase):
    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.home, "agent.sock")
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        super().tearDown()

    def desktop(self, answers=None, path=None):
        sim = DesktopSim(path or self.socket, answers).start()
        self.sims.append(sim)
        return sim

    def register(self, **flags):
        """Runs desktop-register with valid flags, changed by `flags` (None leaves one out)."""
        values = {"socket": self.socket, "repo": "acme/widgets", "pr": "7",
                  "session": "session-1", "service": "https://service.example",
                  "space": "space-1"}
        values.update(flags)
        args = ["desktop-register"]
        for name, value in values.items():
            if value is not None:
                args += ["-" + name.replace("_", "-"), value]
        return self.bridge(*args, config=False)

    def test_missing_or_invalid_flags_fail_before_any_connection(self):
        sim = self.desktop()
        cases = [
            ("relative socket", {"socket": "agent.sock"}),
            ("empty socket", {"socket": ""}),
            ("pr 0", {"pr": "0"}),
            ("negative pr", {"pr": "-3"}),
            ("no repo", {"repo": None}),
            ("no pr", {"pr": None}),
            ("no session", {"session": None}),
            ("no service", {"service": None}),
            ("no space", {"space": None}),
        ]
        for name, change in cases:
            with self.subTest(name):
                status, out, err = self.register(**change)
                self.assertEqual((status, out, err), (1, "", REQUIRED))
        self.assertEqual(sim.requests, [])

    def test_an_accepted_registration_prints_one_line(self):
        sim = self.desktop()
        status, out, err = self.register(agent="agent-1", head_sha="abc123")
        self.assertEqual((status, out, err), (0, REGISTERED, ""))
        self.assertEqual(len(sim.requests), 1)
        request = sim.requests[0]
        self.assertTrue(request["raw"].startswith(b"POST /register HTTP/1.1\r\n"))
        self.assertEqual(request["headers"]["content-type"], "application/json")
        self.assertEqual(request["body"],
                         b'{"agent":"agent-1","expectedService":"https://service.example",'
                         b'"expectedSpace":"space-1","headSHA":"abc123","pr":7,'
                         b'"repo":"acme/widgets","session":"session-1"}')
        self.assertEqual(int(request["headers"]["content-length"]), len(request["body"]))

        # Without the optional flags their keys stay, empty.
        self.assertEqual(self.register()[0], 0)
        body = json.loads(sim.requests[1]["body"])
        self.assertEqual((body["agent"], body["headSHA"]), ("", ""))

    def test_the_status_line_decides_when_the_body_is_cut_short(self):
        # The desktop client answered though its body never arrived whole: a 200 is a
        # registration, any other status a refusal (not an absent desktop client).
        cases = [(200, (0, REGISTERED, "")), (403, (1, "", "desktop_registration_failed: \n"))]
        for answer, expected in cases:
            with self.subTest(status=answer):
                sim = self.desktop([{"status": answer, "body": '{"ok"', "content_length": 100}],
                                   path=os.path.join(self.home, "cut%d.sock" % answer))
                self.assertEqual(self.register(socket=sim.path), expected)
                self.assertEqual(len(sim.requests), 1)

    def test_any_other_answer_is_a_refusal_with_its_body(self):
        long_body = "x" * 5000
        cases = [
            ("201 is not 200", {"status": 201, "body": '{"registered":true}'},
             'desktop_registration_failed: {"registered":true}\n'),
            ("refused", {"status": 403, "body": "session_mismatch"},
             "desktop_registration_failed: session_mismatch\n"),
            ("long body cut at 4096 bytes", {"status": 409, "body": long_body},
             "desktop_registration_failed: " + "x" * 4096 + "\n"),
            # Terminal escapes, line breaks and NUL would reach the user's terminal or fake a
            # line of their own; each control character becomes a space.
            ("control characters", {"status": 403,
                                    "body": 'no\x1b[2J\r\n{"progress":1}\x00\x7f\u009bend\tx'},
             'desktop_registration_failed: no [2J  {"progress":1}   end x\n'),
        ]
        for name, answer, expected in cases:
            with self.subTest(name):
                sim = self.desktop([answer], path=os.path.join(self.home, name[:8] + ".sock"))
                status, out, err = self.register(socket=sim.path)
                self.assertEqual((status, out, err), (1, "", expected))

    def test_nothing_is_sent_unless_the_path_is_this_users_socket(self):
        sim = self.desktop()
        regular = os.path.join(self.home, "regular")
        with open(regular, "w") as f:
            f.write("not a socket")
        link = os.path.join(self.home, "link.sock")
        os.symlink(self.socket, link)
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent = os.path.join(self.home, "silent.sock")
        listening.bind(silent)  # bound but never listening: the connection is refused
        self.addCleanup(listening.close)
        cases = [
            ("no socket", os.path.join(self.home, "missing.sock")),
            ("a regular file", regular),
            ("a link to the socket", link),
            ("a socket nobody listens on", silent),
        ]
        for name, path in cases:
            with self.subTest(name):
                self.assertEqual(self.register(socket=path), (1, "", UNAVAILABLE))
        self.assertEqual(sim.requests, [])

    @unittest.skipUnless(os.geteuid() == 0, "only root can give a socket to another user")
    def test_a_socket_of_another_user_is_refused(self):
        sim = self.desktop()
        nobody = pwd.getpwnam("nobody")
        os.chown(self.socket, nobody.pw_uid, nobody.pw_gid)
        self.assertEqual(self.register(), (1, "", UNAVAILABLE))
        self.assertEqual(sim.requests, [])

    def test_the_socket_defaults_to_the_desktop_clients_folder(self):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "Pivrex")
        os.makedirs(folder, mode=0o700)
        sim = self.desktop(path=os.path.join(folder, "agent.sock"))
        status, out, err = self.register(socket=None)
        self.assertEqual((status, out, err), (0, REGISTERED, ""))
        self.assertEqual(len(sim.requests), 1)


if __name__ == "__main__":
    unittest.main()
