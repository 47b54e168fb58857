"""`bridge notifications` and `bridge feishu` against the open-platform simulator, reached
through the proxy settings of the environment exactly as the real platforms would be."""

import fcntl
import hashlib
import json
import os
import signal
import subprocess
import unittest

from harness import BRIDGE, BridgeCase
from sandbox.world import write_private
from sim.open_platform_sim import OpenPlatformSim, signature

HOOK = "Zx81-hook_part_0123456789"
HOOK_URL = "https://open.feishu.cn/open-apis/bot/v2/hook/" + HOOK
SIGNING = "signing-secret-4471"
APP_ID = "cli_a1b2c3d4e5"
APP_SECRET = "app-secret-9130"
WEBHOOK_ID = "1" * 64
APP_ID_TARGET = "2" * 64


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def webhook_target(**extra):
    return dict({"provider": "feishu", "id": WEBHOOK_ID, "key": sha(HOOK_URL), "name": "Team",
                 "kind": "webhook", "enabled": True}, **extra)


def app_target(**extra):
    return dict({"locale": "en", "provider": "lark", "id": APP_ID_TARGET, "key": "k" * 8,
                 "name": "Me", "kind": "app", "enabled": True, "appId": APP_ID,
                 "receiver": "open_id", "address": "ou_me01"}, **extra)


CREDENTIALS = {WEBHOOK_ID: {"webhook": HOOK_URL, "signing": SIGNING},
               APP_ID_TARGET: {"secret": APP_SECRET}}


class NotificationCase(BridgeCase):
    def setUp(self):
        super().setUp()
        self.sim = OpenPlatformSim(os.path.join(self.home, "sim")).start()
        self.addCleanup(self.sim.stop)
        self.sim.signing[HOOK] = SIGNING
        self.sim.apps = {APP_ID: APP_SECRET}
        self.env.update(self.sim.env())
        self.dir = os.path.join(self.home, "bridge.json.state.notices", "p1")
        self.outputs = []

    def policy(self, target, enabled=True):
        write_private(os.path.join(self.dir, "policy.json"),
                      {"version": 1, "enabled": enabled, "scope": "all", "targets": [target]})

    def event(self, key, target, status="pending", updated=100, text=None):
        write_private(os.path.join(self.dir, key + ".json"), {
            "version": 1, "key": key, "taskId": "task-" + key[:4], "handling": "agent",
            "title": "Review", "text": text or "PR 7 · comment\nFix it",
            "deliveries": [{"target": target, "status": status, "updated": updated}]})

    def delivery(self, key):
        with open(os.path.join(self.dir, key + ".json")) as f:
            return json.load(f)["deliveries"][0]

    def notifications(self, action, extra=None, open_input=True):
        """Runs `bridge notifications <action>` with standard input held open (closing it asks
        the pump to finish), returning (status, stdout, stderr)."""
        command = {"dir": self.dir, "credentials": CREDENTIALS}
        command.update(extra or {})
        env = dict(self.env, PIVREX_NOTIFICATION_INPUT=json.dumps(command))
        process = subprocess.Popen([BRIDGE, "notifications", action], env=env, text=True,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.processes.append(process)
        if not open_input:
            process.stdin.close()
        process.wait(timeout=30)
        out, err = process.stdout.read(), process.stderr.read()
        if open_input:
            process.stdin.close()
        self.outputs += [out, err]
        return process.returncode, out, err

    def feishu(self, *args, app_id=APP_ID, secret=APP_SECRET):
        env = dict(self.env)
        if app_id:
            env["PIVREX_FEISHU_APP_ID"] = app_id
        if secret:
            env["PIVREX_FEISHU_SECRET"] = secret
        done = subprocess.run([BRIDGE, "feishu"] + list(args), env=env, capture_output=True,
                              text=True, timeout=30)
        self.outputs += [done.stdout, done.stderr]
        return done.returncode, done.stdout, done.stderr


class PumpTest(NotificationCase):
    def test_pump_delivers_signed_webhooks_and_lark_app_messages(self):
        self.policy(webhook_target(prefix="Build"))
        self.event("a" * 64, webhook_target(prefix="Build"), updated=200)
        self.event("b" * 64, webhook_target(prefix="Build"), updated=100)
        self.assertEqual(self.notifications("pump"), (0, '{"ok":true}\n', ""))
        hooks = self.sim.requests(path="/open-apis/bot/v2/hook/*")
        self.assertEqual([r["host"] for r in hooks], ["open.feishu.cn"] * 2)
        first = hooks[0]["json"]
        # Oldest first; the prefix is the first line; the signature checks out independently.
        self.assertEqual(first["content"], {"text": "Build\nPR 7 · comment\nFix it"})
        self.assertEqual(first["sign"], signature(first["timestamp"], SIGNING))
        self.assertEqual(len(self.sim.delivered), 2)
        self.assertEqual(self.delivery("a" * 64)["status"], "sent")
        self.assertEqual(self.sim.tunnels[0], "open.feishu.cn:443")

        # A Lark bot application's message to a person: token, then the message with its key.
        self.policy(app_target())
        self.event("c" * 64, app_target())
        self.assertEqual(self.notifications("pump")[0], 0)
        token, message = self.sim.requests(host="open.larksuite.com")
        self.assertEqual(token["json"], {"app_id": APP_ID, "app_secret": APP_SECRET})
        self.assertEqual(message["query"], {"receive_id_type": ["open_id"]})
        self.assertEqual(message["json"]["uuid"],
                         sha("c" * 64 + "\0" + app_target()["key"])[:32])
        self.assertEqual(json.loads(message["json"]["content"]), {"text": "PR 7 · comment\nFix it"})
        self.assertTrue(dict(message["headers"])["Authorization"].startswith("Bearer t-"))
        self.assertEqual(self.delivery("c" * 64)["status"], "sent")

    def test_unknown_outcome_blocks_its_target_until_resolved(self):
        self.policy(app_target())
        self.event("a" * 64, app_target(), updated=1)
        self.event("b" * 64, app_target(), updated=2)
        self.sim.script("/open-apis/im/v1/messages", {"status": 503}, times=1)
        self.assertEqual(self.notifications("pump")[0], 0)
        uncertain = self.delivery("a" * 64)
        self.assertEqual((uncertain["status"], uncertain["error"]),
                         ("uncertain", "lark_delivery_outcome_unknown"))
        self.assertEqual(self.delivery("b" * 64)["status"], "pending")
        self.assertEqual(len(self.sim.requests(path="/open-apis/im/v1/messages")), 1)

        self.assertEqual(self.notifications("pump")[0], 0)
        self.assertEqual(len(self.sim.requests(path="/open-apis/im/v1/messages")), 1)

        code, out, err = self.notifications(
            "resolve", {"event": "a" * 64, "outcome": "ack", "target": {"id": APP_ID_TARGET}})
        self.assertEqual((code, out, err), (0, '{"ok":true}\n', ""))
        self.assertEqual(self.delivery("a" * 64)["status"], "sent")
        self.assertEqual(self.notifications("pump")[0], 0)
        self.assertEqual(self.delivery("b" * 64)["status"], "sent")

    def test_a_message_whose_answer_is_lost_on_a_reused_connection_is_never_sent_again(self):
        # The platform takes a message from a kept-alive connection and closes it unanswered.
        # It may have been delivered: the pump records it "uncertain" (never "sent"), nothing
        # sends it a second time, and the target's later notifications wait behind it. For a
        # webhook the lost one is the second message; for an application the first message
        # already follows the token request on the same connection.
        cases = [
            (webhook_target(), ["sent", "uncertain", "pending"], "feishu_delivery_outcome_unknown"),
            (app_target(), ["uncertain", "pending", "pending"], "lark_delivery_outcome_unknown"),
        ]
        for index, (target, statuses, code) in enumerate(cases):
            with self.subTest(kind=target["kind"]):
                self.dir = os.path.join(self.home, "bridge.json.state.notices", "case%d" % index)
                before = len(self.sim.messages())
                keys = [str(n) * 64 for n in range(1, 4)]
                self.policy(target)
                for n, key in enumerate(keys):
                    self.event(key, target, updated=n, text="message %d of case %d" % (n, index))
                self.sim.lose_reused_answers = 1
                self.assertEqual(self.notifications("pump")[:2], (0, '{"ok":true}\n'))

                sends = self.sim.messages()[before:]
                self.assertEqual(len(sends), statuses.index("uncertain") + 1, sends)
                self.assertTrue(sends[-1]["reused"], "the lost send came on a new connection")
                self.assertEqual(self.sim.lose_reused_answers, 0)
                contents = [json.dumps(r["json"]["content"]) for r in sends]
                self.assertEqual(len(set(contents)), len(contents), "a message went out twice")
                if target["kind"] == "app":
                    uuids = [r["json"]["uuid"] for r in sends]
                    self.assertEqual(len(set(uuids)), len(uuids))
                self.assertEqual([self.delivery(key)["status"] for key in keys], statuses)
                self.assertEqual(self.delivery(keys[statuses.index("uncertain")])["error"], code)

    def test_refused_sends_fail_with_their_codes(self):
        cases = [
            ({"status": 200, "body": {"code": 99991672}}, "lark_message_permission_99991672"),
            ({"status": 400, "body": {"code": 230001, "msg": "ext=invalid message content"}},
             "lark_message_parameter_230001_content"),
            ({"status": 400, "body": {"code": 0}}, "lark_http_400"),
        ]
        self.policy(app_target())
        for index, (answer, want) in enumerate(cases):
            key = str(index) * 64
            self.event(key, app_target(), updated=index)
            self.sim.script("/open-apis/im/v1/messages", answer, times=1)
            self.assertEqual(self.notifications("pump")[0], 0)
            delivery = self.delivery(key)
            self.assertEqual((delivery["status"], delivery["error"]), ("failed", want), answer)

    def test_a_token_that_cannot_be_sent_fails_the_delivery_without_a_message(self):
        # The token answer holds a line break: no message request can carry it, so nothing was
        # sent. The delivery fails with its code and holds back none of the target's later ones.
        self.sim.script("/open-apis/auth/v3/tenant_access_token/internal",
                        {"body": {"code": 0, "tenant_access_token": "t-1\r\nX-Injected: 1",
                                  "expire": 7200}})
        self.policy(app_target())
        keys = ["1" * 64, "2" * 64]
        for n, key in enumerate(keys):
            self.event(key, app_target(), updated=n)
        self.assertEqual(self.notifications("pump")[:2], (0, '{"ok":true}\n'))
        self.assertEqual(self.sim.messages(), [])
        self.assertEqual([(self.delivery(k)["status"], self.delivery(k).get("error")) for k in keys],
                         [("failed", "lark_auth_failed")] * 2)

    def test_sigterm_during_a_send_is_reported(self):
        # The send may have gone out: the delivery is uncertain, and the command says it was
        # interrupted instead of reporting success.
        self.policy(webhook_target())
        self.event("a" * 64, webhook_target())
        self.sim.script("/open-apis/bot/v2/hook/*", {"delay_ms": 10000})
        command = {"dir": self.dir, "credentials": CREDENTIALS}
        env = dict(self.env, PIVREX_NOTIFICATION_INPUT=json.dumps(command))
        process = subprocess.Popen([BRIDGE, "notifications", "pump"], env=env, text=True,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.processes.append(process)
        self.sim.wait_for(path="/open-apis/bot/v2/hook/*")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
        self.assertEqual((process.returncode, out, err),
                         (1, "", "notification_pump_interrupted\n"))
        delivery = self.delivery("a" * 64)
        self.assertEqual((delivery["status"], delivery["error"]),
                         ("uncertain", "feishu_delivery_outcome_unknown"))

    def test_an_unreadable_event_file_is_named_and_the_others_are_sent(self):
        # One event file that does not read (its content, or its mode) holds back no other
        # event: it is named once with its code and left exactly as it was, never marked.
        cases = [
            ("garbage", "{not json", 0o600, "invalid_notification_journal"),
            ("foreign key", json.dumps({"version": 1, "key": "f" * 64, "deliveries": []}), 0o600,
             "invalid_notification_journal"),
            ("shared mode", None, 0o644, "file_requires_mode_0600"),
        ]
        self.policy(webhook_target())
        for index, (name, content, mode, code) in enumerate(cases):
            with self.subTest(name):
                poison, good = str(2 * index + 1) * 64, str(2 * index + 2) * 64
                self.event(poison, webhook_target(), updated=1, text="poison %d" % index)
                path = os.path.join(self.dir, poison + ".json")
                if content is not None:
                    write_private(path, content)
                os.chmod(path, mode)
                with open(path, "rb") as f:
                    before = f.read()
                self.event(good, webhook_target(), updated=2, text="good %d" % index)
                sent = len(self.sim.delivered)

                status, out, err = self.notifications("pump")
                self.assertEqual((status, out), (0, '{"ok":true}\n'), err)
                self.assertEqual(self.delivery(good)["status"], "sent")
                texts = [r["json"]["content"]["text"] for r in
                         self.sim.requests(path="/open-apis/bot/v2/hook/*")]
                self.assertIn("good %d" % index, texts)
                self.assertNotIn("poison %d" % index, texts)
                self.assertEqual(len(self.sim.delivered), sent + 1)
                lines = [json.loads(l) for l in err.splitlines()]
                self.assertEqual([(l["module"], l["status"]) for l in lines],
                                 [("notifications", "needs_attention")])
                self.assertTrue(lines[0]["error"].startswith(code + ": " + path), lines[0])
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(os.stat(path).st_mode & 0o777, mode)
                os.remove(path)

    def test_closed_input_sends_nothing_more(self):
        self.policy(webhook_target())
        self.event("a" * 64, webhook_target())
        self.sim.script("/open-apis/bot/v2/hook/*", {"delay_ms": 300})
        # Standard input ends at once: the pump may be cut short before its first send, but it
        # never leaves a delivery running and always ends well. On a loaded machine the send's
        # answer can be lost on the way back, which the pump records as uncertain, never as
        # running.
        self.assertEqual(self.notifications("pump", open_input=False)[:2], (0, '{"ok":true}\n'))
        delivery = self.delivery("a" * 64)
        self.assertIn(delivery["status"], ("pending", "sent", "uncertain"), delivery)

    def test_a_second_sender_is_busy(self):
        self.policy(webhook_target())
        self.event("a" * 64, webhook_target())
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "send.lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for action, extra in (("pump", {}), ("resolve", {"event": "a" * 64, "outcome": "ack",
                                                            "target": {"id": WEBHOOK_ID}})):
                self.assertEqual(self.notifications(action, extra),
                                 (1, "", "notification_sender_busy\n"))
        self.assertEqual(self.sim.requests(), [])


class CommandTest(NotificationCase):
    def test_errors_of_the_command(self):
        self.policy(webhook_target())
        self.event("a" * 64, webhook_target(), status="sent")
        resolve = {"event": "a" * 64, "outcome": "retry", "target": {"id": WEBHOOK_ID}}
        short = dict(resolve, event="a" * 63)
        cases = [
            ((), None, "invalid_notification_action"),
            (("launch",), {}, "invalid_notification_action"),
            (("resolve",), short, "invalid_notification_delivery"),
            (("resolve",), resolve, "invalid_notification_delivery_state"),
            (("test",), {"target": webhook_target(provider="teams")},
             "invalid_notification_provider"),
            (("verify",), {"target": app_target(appId="bad")}, "invalid_notification_app"),
        ]
        for args, extra, want in cases:
            env = dict(self.env)
            if extra is not None:
                env["PIVREX_NOTIFICATION_INPUT"] = json.dumps(dict({"dir": self.dir}, **extra))
            done = subprocess.run([BRIDGE, "notifications"] + list(args), env=env, text=True,
                                  capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", want + "\n"),
                             args)
        env = dict(self.env, PIVREX_NOTIFICATION_INPUT="{not json")
        done = subprocess.run([BRIDGE, "notifications", "pump"], env=env, text=True,
                              capture_output=True, timeout=30)
        self.assertEqual(done.stderr, "invalid_notification_input\n")
        self.assertEqual(self.sim.requests(), [])

    def test_test_sends_the_localised_connection_message(self):
        self.assertEqual(self.notifications("test", {"target": webhook_target(locale="zh-CN")}),
                         (0, '{"ok":true}\n', ""))
        self.assertEqual(self.notifications("test", {"target": app_target()})[0], 0)
        hook, message = self.sim.messages()
        self.assertEqual(hook["json"]["content"]["text"], "Pivrex 连接测试")
        self.assertEqual(json.loads(message["json"]["content"])["text"], "Pivrex connection test")
        self.assertEqual(len(message["json"]["uuid"]), 32)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "send.lock")))

    def test_queries(self):
        self.sim.groups = [{"chat_id": "oc_team", "name": "<b>Team</b>\tchat"},
                           {"chat_id": "not_a_chat", "name": "Dropped"},
                           {"chat_id": "oc_two", "name": "Two"}]
        self.sim.people["someone@example.com"] = "ou_someone"
        self.sim.people["+8613800138000"] = "ou_mobile"
        target = app_target(provider="feishu")
        self.sim.groups += [{"chat_id": "oc_%03d" % i, "name": str(i)} for i in range(50)]
        code, out, _ = self.notifications("groups", {"target": target})
        page = json.loads(out)
        self.assertEqual(page["cursor"], "50")
        self.assertEqual(page["items"][:2], [{"id": "oc_team", "name": "Team chat"},
                                             {"id": "oc_two", "name": "Two"}])
        self.assertEqual(len(page["items"]), 49)
        code, out, _ = self.notifications("groups", {"target": target, "cursor": "50"})
        self.assertEqual(json.loads(out), {"items": [{"id": "oc_%03d" % i, "name": str(i)}
                                                     for i in range(47, 50)], "cursor": ""})
        self.assertEqual(self.notifications("lookup", {"target": target,
                                                       "email": "someone@example.com"})[1],
                         '{"id":"ou_someone"}\n')
        self.assertEqual(self.notifications("lookup", {"target": target,
                                                       "mobile": "138 0013 8000"})[1],
                         '{"id":"ou_mobile"}\n')
        self.assertEqual(self.notifications("verify", {"target": target})[1], '{"ok":true}\n')

        self.sim.script("/open-apis/im/v1/chats", {"body": {"code": 0, "data": {
            "items": [], "has_more": True}}})
        self.assertEqual(self.notifications("groups", {"target": target})[2],
                         "feishu_response_invalid\n")
        self.sim.script("/open-apis/bot/v3/info", {"status": 503})
        self.assertEqual(self.notifications("verify", {"target": app_target()})[2],
                         "lark_http_503\n")
        self.sim.script("/open-apis/contact/v3/users/batch_get_id", {"body": {"code": 99991672}})
        self.assertEqual(self.notifications("lookup", {"target": target, "mobile": "13800138000"})
                         [2], "feishu_contact_permission_denied\n")


class FeishuCommandTest(NotificationCase):
    def test_actions(self):
        self.sim.people["+8613800138000"] = "ou_found"
        self.assertEqual(self.feishu("lookup", "-mobile", "(138) 0013-8000"),
                         (0, '{"ok":true,"open_id":"ou_found"}\n', ""))
        asked = self.sim.requests(path="/open-apis/contact/v3/users/batch_get_id")[0]
        self.assertEqual(asked["json"], {"include_resigned": False, "mobiles": ["+8613800138000"]})
        self.assertEqual(self.feishu("configure"), (0, '{"ok":true}\n', ""))
        self.assertEqual(self.feishu("test", "-recipient", "ou_found"), (0, '{"ok":true}\n', ""))
        card_request = self.sim.requests(path="/open-apis/im/v1/messages")[0]
        self.assertEqual(card_request["json"]["msg_type"], "interactive")
        card = json.loads(card_request["json"]["content"])
        self.assertEqual(card["header"]["title"]["content"], "Pivrex 连接测试")
        self.assertEqual(card["elements"][0]["text"]["content"], "连接成功。提醒由本机投递。")

    def test_errors(self):
        before = len(self.sim.requests())
        cases = [
            ((), {}, "feishu_action_required"),
            (("lookup", "-mobile", "12345"), {}, "invalid_mobile"),
            (("lookup", "-mobile", "13800138000"), {"secret": ""}, "feishu_not_configured"),
            (("configure",), {"app_id": ""}, "feishu_not_configured"),
            (("test", "-recipient", "ou_x"), {"secret": ""}, "feishu_not_configured"),
        ]
        for args, creds, want in cases:
            self.assertEqual(self.feishu(*args, **creds), (1, "", want + "\n"), args)
        self.assertEqual(len(self.sim.requests()), before)
        self.assertEqual(self.feishu("test", "-recipient", "oc_group")[2],
                         "invalid_notification_recipient\n")
        self.assertEqual([r["path"] for r in self.sim.requests()],
                         ["/open-apis/auth/v3/tenant_access_token/internal"])
        self.assertEqual(self.feishu("launch")[2], "invalid_feishu_action\n")
        code, _, err = self.feishu("lookup", "-phone", "1")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("flag provided but not defined: -phone\n"), err)


class SecretsTest(NotificationCase):
    def test_no_secret_reaches_a_file_or_a_line(self):
        self.policy(app_target())
        self.event("a" * 64, app_target(), updated=1)
        self.sim.script("/open-apis/im/v1/messages", {"status": 500}, times=1)
        self.notifications("pump")
        self.policy(webhook_target())
        self.event("b" * 64, webhook_target(), updated=2)
        self.notifications("pump")
        self.notifications("test", {"target": app_target()})
        self.notifications("verify", {"target": app_target()})
        self.sim.script("/open-apis/bot/v2/hook/*", {"drop": True})
        self.notifications("test", {"target": webhook_target()})
        self.feishu("configure")
        self.feishu("test", "-recipient", "ou_x")
        issued = [dict(r["headers"]).get("Authorization", "")[len("Bearer "):]
                  for r in self.sim.requests() if dict(r["headers"]).get("Authorization")]
        self.assertTrue(issued)
        secrets = [APP_SECRET, SIGNING, HOOK] + issued
        self.assertEqual(self.delivery("a" * 64)["status"], "uncertain")
        self.assertEqual(self.delivery("b" * 64)["status"], "sent")
        for root, _, files in os.walk(self.home):
            if root.startswith(os.path.join(self.home, "sim")):
                continue
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    content = f.read()
                for secret in secrets:
                    self.assertNotIn(secret.encode(), content, os.path.join(root, name))
        for output in self.outputs:
            for secret in secrets:
                self.assertNotIn(secret, output)


if __name__ == "__main__":
    unittest.main()
