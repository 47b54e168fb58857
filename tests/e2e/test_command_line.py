"""The command line, start-up, the lock, the state file versions and the signals, driven
through the real binary."""

import json
import os
import signal
import stat
import subprocess

from harness import BRIDGE, TOKEN, UPGRADED, BridgeCase
from sandbox.world import with_descriptor_three


class CommandLineTest(BridgeCase):
    def test_commands_that_need_no_configuration(self):
        cases = [
            (["version"], 0, "0.2.0-beta.1\n", ""),
            (["version", "extra"], 0, "0.2.0-beta.1\n", ""),
            ([], 1, "", "usage: bridge [-config path] init|register|run\n"),
            (["delete-relationship", "a", "b"], 1, "", "invalid_relationship_request\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.bridge(*args), (status, out, err))

    def test_flag_errors_print_the_complaint_and_the_usage(self):
        default = os.path.join(self.home, "xdg", "tarnwick", "bridge.json")
        usage = ('Usage of bridge:\n  -config string\n    \tprivate config file (default "%s")\n'
                 % default)
        cases = [
            (["-h"], usage + "flag: help requested\n"),
            (["--help"], usage + "flag: help requested\n"),
            (["-x", "run"], "flag provided but not defined: -x\n" + usage +
             "flag provided but not defined: -x\n"),
            (["-config"], "flag needs an argument: -config\n" + usage +
             "flag needs an argument: -config\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.bridge(*args, config=False), (1, "", err))

    def test_default_configuration_path_follows_the_platform_directory(self):
        env = dict(self.env)
        env["XDG_CONFIG_HOME"] = "relative/ignored"
        status, _, err = self.bridge("run", config=False, env=env)
        self.assertEqual(status, 1)
        self.assertIn(os.path.join(self.home, ".config", "tarnwick", "bridge.json"), err)
        del env["XDG_CONFIG_HOME"], env["HOME"]
        status, _, err = self.bridge("run", config=False, env=env)
        self.assertEqual(status, 1)
        self.assertNotEqual(err.strip(), "")

    def test_configured_commands_in_order(self):
        self.write_config()
        cases = [
            (["origin"], "native_binding_required\n"),
            (["register", "x"], "native_binding_required\n"),
            (["nonsense"], "unknown_command\n"),
            (["check-session", "only-one"], "session_agent_required\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.bridge(*args), (1, "", err))

    def test_configuration_errors_win_over_the_command(self):
        self.write_config(mode=0o644)
        for command in ["run", "resolve", "check-session", "nonsense", "origin"]:
            with self.subTest(command=command):
                self.assertEqual(self.bridge(command), (1, "", "file_requires_mode_0600\n"))
        os.remove(self.config)
        status, _, err = self.bridge("nonsense")
        self.assertEqual(status, 1)
        self.assertIn("No such file or directory", err)
        target = self.write_config(path=os.path.join(self.home, "real.json"))
        os.symlink(target, self.config)
        self.assertEqual(self.bridge("nonsense"), (1, "", "file_requires_mode_0600\n"))

    def test_configuration_rules(self):
        def with_(**changes):
            values = dict(UPGRADED)
            values.update(changes)
            return values

        origin_error = "base_url_must_be_https_origin_without_trailing_slash\n"
        invalid = "invalid_bridge_configuration\n"
        cases = [
            (with_(token="x" * 31), invalid),
            (with_(token="x" * 32), "unknown_command\n"),
            (with_(poll_seconds=4), invalid),
            (with_(poll_seconds=5), "unknown_command\n"),
            (with_(timeout_seconds=0), invalid),
            (with_(openclaw_bin="", runtime_manifests={"r1": "/m.json"}), "unknown_command\n"),
            (with_(openclaw_bin=""), invalid),
            (with_(url="http://service.test"), origin_error),
            (with_(url="https://service.test/"), origin_error),
            (with_(url="https://service.test/api"), origin_error),
            (with_(url="https://user@service.test"), origin_error),
            (with_(url="https://service.test?"), origin_error),
            (with_(url="https://service.test#"), origin_error),
            (with_(url="https://service.test?a=1"), origin_error),
            (with_(url="https://service.test:8443"), "unknown_command\n"),
            (with_(url="https://:8443"), origin_error),
            (with_(push_required=True, url="http://bad"), invalid),
            (with_(push_required=True, push_enabled=True), "unknown_command\n"),
            (with_(token=""), invalid),
        ]
        for values, err in cases:
            with self.subTest(values=values):
                self.write_config(values)
                self.assertEqual(self.bridge("nonsense"), (1, "", err))

    def test_token_from_the_environment(self):
        self.write_config(dict(UPGRADED, token="", token_env="PIVREX_API_KEY"))
        env = dict(self.env, PIVREX_API_KEY="k" * 40)
        self.assertEqual(self.bridge("nonsense", env=env), (1, "", "unknown_command\n"))
        self.write_config(dict(UPGRADED, token="", token_env="OTHER_KEY"))
        env = dict(self.env, OTHER_KEY="k" * 40)
        self.assertEqual(self.bridge("nonsense", env=env),
                         (1, "", "invalid_bridge_configuration\n"))

    def test_state_file_versions(self):
        self.write_config()
        state = self.config + ".state"
        backup = state + ".v0.backup"

        def write_state(text):
            with open(state, "w") as f:
                f.write(text)
            os.chmod(state, 0o600)

        write_state('{"version": 2, "links": {}, "results": {}}')
        self.assertEqual(self.bridge("nonsense"), (1, "", "unsupported_data_version\n"))
        write_state('{"links": {}, "results": {}}')
        self.assertEqual(self.bridge("nonsense"), (1, "", "unknown_command\n"))
        self.assertFalse(os.path.exists(backup))

        old = '{"version": 0, "links": {}, "results": {"t1": {"id": "t1"}}}  '
        write_state(old)
        self.assertEqual(self.bridge("nonsense"), (1, "", "unknown_command\n"))
        with open(backup) as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)

        os.remove(backup)
        decoy = os.path.join(self.home, "decoy")
        open(decoy, "w").close()
        os.symlink(decoy, backup)
        status, _, _ = self.bridge("nonsense")
        self.assertEqual(status, 1)
        self.assertEqual(os.path.getsize(decoy), 0)

        write_state('{"version": 1, "results": []}')
        status, _, err = self.bridge("nonsense")
        self.assertEqual(status, 1)
        self.assertNotEqual(err, "unknown_command\n")


class InitTest(BridgeCase):
    def openclaw(self):
        path = os.path.join(self.home, "openclaw")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, 0o755)
        return path

    def test_init_writes_the_five_keys(self):
        status, out, err = self.bridge("init", "-openclaw", self.openclaw(),
                                       stdin="  https://service.test  \n" + TOKEN + "\n")
        self.assertEqual((status, out), (0, ""), err)
        self.assertEqual(err, "Public HTTPS URL: "
                              "Bridge token (input visible; never put it in a command): ")
        with open(self.config) as f:
            text = f.read()
        self.assertEqual(text, '{\n  "url": "https://service.test",\n  "token": "%s",\n'
                               '  "openclaw_bin": "%s",\n  "poll_seconds": 30,\n'
                               '  "timeout_seconds": 3600\n}' % (TOKEN, self.openclaw()))
        self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o600)
        # A run against it asks for the desktop client's upgrade first.
        self.assertEqual(self.bridge("run"), (1, "", "artifact_binding_upgrade_required\n"))

    def test_init_finds_openclaw_on_the_path_and_refuses_bad_answers(self):
        bin_dir = os.path.dirname(self.openclaw())
        env = dict(self.env, PATH=bin_dir + ":/usr/bin:/bin")
        status, _, err = self.bridge("init", "-url", "https://service.test",
                                     stdin=TOKEN + "\n", env=env)
        self.assertEqual(status, 0, err)
        with open(self.config) as f:
            self.assertEqual(json.load(f)["openclaw_bin"], self.openclaw())

        os.remove(self.config)
        cases = [
            (["-openclaw", os.path.join(self.home, "missing")], "https://service.test\n" + TOKEN,
             "openclaw_not_found: install OpenClaw or use init --openclaw /absolute/path\n"),
            (["-openclaw", self.openclaw()], "https://service.test\nshort\n",
             "invalid_bridge_configuration\n"),
            (["-openclaw", self.openclaw()], "", 
             "base_url_must_be_https_origin_without_trailing_slash\n"),
            (["-openclaw", self.openclaw()], "x" * (70 * 1024) + "\n" + TOKEN + "\n",
             "base_url_must_be_https_origin_without_trailing_slash\n"),
        ]
        for args, stdin, want in cases:
            with self.subTest(args=args, stdin=stdin[:40]):
                status, _, err = self.bridge("init", *args, stdin=stdin)
                self.assertEqual(status, 1)
                self.assertTrue(err.endswith(want), err)
                self.assertFalse(os.path.exists(self.config))


def error_report(err):
    """What `run` wrote to standard error apart from its JSON progress lines."""
    return "".join(line for line in err.splitlines(keepends=True) if not line.startswith("{"))


class RunTest(BridgeCase):
    # `run` talks to the service, which these tests do not provide: its progress lines say so,
    # and only the error report is compared.
    def test_lock_keeps_a_second_run_and_resolve_out(self):
        self.write_config()
        first = self.start("run")
        self.wait_until(self.lock_held, what="the first run to take the lock")
        self.assertEqual(self.bridge("run"), (1, "", "bridge_already_running\n"))
        self.assertEqual(self.bridge("resolve"), (1, "", "pause_before_resolving\n"))
        status, _, err = self.stop(first, signal.SIGTERM)
        self.assertEqual((status, error_report(err)), (1, "context canceled\n"))
        self.assertFalse(self.lock_held())

    def test_signals_end_the_run(self):
        self.write_config()
        for sig, status, err in [(signal.SIGINT, 1, "context canceled\n"),
                                 (signal.SIGUSR1, 0, "")]:
            with self.subTest(sig=sig):
                process = self.start("run", "extra")
                self.wait_until(self.lock_held, what="run to start")
                code, _, stderr = self.stop(process, sig)
                self.assertEqual((code, error_report(stderr)), (status, err))

    def test_desktop_control_needs_descriptor_three(self):
        self.write_config()
        status, _, err = self.bridge("run", "--desktop-control")
        self.assertEqual((status, err), (1, "resolution_channel_unavailable\n"))
        read_end, write_end = os.pipe()
        try:
            # The desktop client hands the channel over as descriptor 3.
            argv = with_descriptor_three(write_end, [BRIDGE, "-config", self.config, "run",
                                                     "--desktop-control"])
            process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, env=self.env, pass_fds=(write_end,))
            self.processes.append(process)
            self.wait_until(self.lock_held, what="run to start")
            code, _, stderr = self.stop(process, signal.SIGUSR1)
            self.assertEqual((code, error_report(stderr)), (0, ""))
        finally:
            os.close(read_end)
            os.close(write_end)
