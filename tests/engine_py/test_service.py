# The development service over HTTP: records, sign-in with PKCE, purchases and fault switches.
import json
import os
import re
import signal
import socket
import sys
import time
import unittest
import urllib.parse

from helpers import ROOT, Service, read_bytes, temp_dir

sys.path.insert(0, os.path.join(ROOT, "tools"))
import dev_service  # noqa: E402

# RFC 7636, appendix B.
RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
INFO_KEYS = ["email", "tokens", "free_translucency", "prices", "packs", "min_version",
             "release_url", "payments", "legal", "agree"]
DOC_KEYS = ["version", "required", "applies", "changes", "title", "url", "text"]


class ServiceCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def tearDown(self):
        self.service.control("faults", {"clear": True})

    def sign_in(self, email="pkce@example.invalid", verifier=RFC_VERIFIER,
                challenge=RFC_CHALLENGE, port=50123):
        """The browser's part: the sign-in page, the form, and the way back with the code."""
        s = self.service
        query = urllib.parse.urlencode({"port": port, "challenge": challenge, "name": "Desk"})
        status, page, _ = s.request("GET", "/connect?" + query)
        self.assertEqual(status, 200)
        self.assertIn(b'name=challenge value="%s"' % challenge.encode(), page)
        status, _, headers = s.request("POST", "/connect", form={
            "port": port, "challenge": challenge, "name": "Desk", "email": email})
        self.assertEqual(status, 302)
        m = re.fullmatch(r"http://127\.0\.0\.1:%d/\?code=([A-Za-z0-9_-]{1,200})" % port,
                         headers["Location"])
        self.assertIsNotNone(m, headers["Location"])
        return m.group(1)

    def exchange(self, code, verifier=RFC_VERIFIER):
        return self.service.json("POST", "/api/connect/token",
                                 {"code": code, "verifier": verifier})


class StartTest(unittest.TestCase):
    def test_port_line_and_loopback_only(self):
        s = Service()
        try:
            self.assertRegex(s.first_line, r"^PORT [0-9]+\n$")
            self.assertEqual(s.json("GET", "/api/config")[0], 200)
            # Loopback only: the listening socket is bound to 127.0.0.1 (tests send nothing to
            # any other address, this machine's own included).
            with open("/proc/net/tcp") as table:
                self.assertIn(" 0100007F:%04X " % s.port, table.read())
        finally:
            s.stop()
        server = dev_service.make_server(0, dev_service.State(0, 0))
        try:
            self.assertEqual(server.server_address[0], "127.0.0.1")
        finally:
            server.server_close()

    def test_given_port(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        s = Service("--port", str(port))
        try:
            self.assertEqual(s.first_line, "PORT %d\n" % port)
            self.assertEqual(s.json("GET", "/api/config")[1]["release_url"],
                             "http://127.0.0.1:%d/api/release" % port)
        finally:
            s.stop()

    def test_stops_on_sigterm(self):
        s = Service()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(10), 0)
        s.stop()

    def test_faults_from_the_command_line(self):
        s = Service("--fault", "/api/config=503@1", "--fault", "/api/legal=malformed")
        try:
            self.assertEqual(s.request("GET", "/api/config")[:2], (503, b""))
            self.assertEqual(s.json("GET", "/api/config")[0], 200)  # only once
            status, body, _ = s.request("GET", "/api/legal")
            self.assertEqual(status, 200)
            self.assertRaises(ValueError, json.loads, body)
        finally:
            s.stop()

    def test_keys_survive_a_restart_as_digests_only(self):
        state = os.path.join(temp_dir(self), "state.json")
        s = Service("--state", state)
        try:
            key = s.account("kept@example.invalid", tokens=9)
        finally:
            s.stop()
        text = read_bytes(state).decode("utf-8")
        self.assertNotIn(key, text)
        self.assertEqual(os.stat(state).st_mode & 0o777, 0o600)
        s = Service("--state", state)
        try:
            status, me = s.json("GET", "/api/me", key=key)
            self.assertEqual((status, me["email"], me["tokens"]),
                             (200, "kept@example.invalid", 9))
        finally:
            s.stop()

    def test_the_port_is_kept_across_restarts_when_free(self):
        # The app keeps its saved key only for the same address, so a restart keeps the port.
        state = os.path.join(temp_dir(self), "state.json")
        s = Service("--state", state)
        try:
            key = s.account("port@example.invalid")
            first = s.port
        finally:
            s.stop()
        s = Service("--state", state)
        try:
            self.assertEqual(s.port, first)
            self.assertEqual(s.json("GET", "/api/me", key=key)[0], 200)
            # Taken by another: a free port instead, and that one is kept from then on.
            other = Service("--state", state)
            try:
                self.assertNotEqual(other.port, first)
                self.assertEqual(other.json("GET", "/api/me", key=key)[0], 200)
            finally:
                other.stop()
            with open(state, encoding="utf-8") as f:
                self.assertEqual(json.load(f)["port"], other.port)
        finally:
            s.stop()


class RecordsTest(ServiceCase):
    def test_config_is_an_info_without_account(self):
        status, info = self.service.json("GET", "/api/config")
        self.assertEqual(status, 200)
        self.assertEqual(list(info), INFO_KEYS)
        self.assertEqual((info["email"], info["tokens"], info["agree"]), ("", 0, []))
        self.assertEqual(info["prices"], [0, 1, 2, 3, 5])
        self.assertEqual(info["payments"], "pretend")
        self.assertTrue(info["release_url"].startswith("http://127.0.0.1:%d/"
                                                       % self.service.port))
        for pack in info["packs"]:
            self.assertEqual(list(pack), ["id", "dollars", "tokens"])
        for name in ("terms", "privacy"):
            doc = info["legal"][name]
            self.assertEqual(list(doc), DOC_KEYS)
            self.assertNotEqual(doc["version"], "")
            self.assertEqual(doc["url"], self.service.base + "/" + name)

    def test_legal_answer_and_pages(self):
        status, docs = self.service.json("GET", "/api/legal")
        self.assertEqual((status, list(docs)), (200, ["terms", "privacy"]))
        self.assertIn("development", docs["terms"]["text"])
        for path in ("/terms", "/privacy", "/signup"):
            with self.subTest(path=path):
                status, body, headers = self.service.request("GET", path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith("text/html"))
                self.assertIn(b"development", body)

    def test_me_needs_a_known_key(self):
        for key in (None, "made-up"):
            with self.subTest(key=key):
                self.assertEqual(self.service.json("GET", "/api/me", key=key)[0], 401)

    def test_extension_modules_add_routes(self):
        folder = temp_dir(self)
        with open(os.path.join(folder, "dev_service_routes_probe.py"), "w") as f:
            f.write("def add_arguments(p):\n    p.add_argument('--probe', default='x')\n"
                    "def hello(req):\n    return None\n"
                    "ROUTES = {('GET', '/api/probe'): hello}\n")
        import argparse
        parser = argparse.ArgumentParser()
        saved = dict(dev_service.ROUTES)
        try:
            dev_service.load_extensions(parser, folder)
            self.assertIn(("GET", "/api/probe"), dev_service.ROUTES)
            self.assertEqual(parser.parse_args(["--probe", "y"]).probe, "y")
        finally:
            dev_service.ROUTES.clear()
            dev_service.ROUTES.update(saved)

    def test_unknown_paths_and_methods(self):
        self.assertEqual(self.service.json("GET", "/api/release")[0], 404)
        self.assertEqual(self.service.json("POST", "/api/me", {})[0], 405)


class SignInTest(ServiceCase):
    def test_rfc_7636_vector(self):
        self.assertEqual(dev_service.s256(RFC_VERIFIER), RFC_CHALLENGE)

    def test_full_sign_in_and_sign_out(self):
        code = self.sign_in("full@example.invalid")
        status, answer = self.exchange(code)
        self.assertEqual(status, 200)
        key = answer["token"]
        self.assertIsInstance(key, str)
        status, me = self.service.json("GET", "/api/me", key=key)
        self.assertEqual((status, me["email"]), (200, "full@example.invalid"))
        self.assertEqual(self.service.json("POST", "/api/signout", {}, key=key)[0], 200)
        self.assertEqual(self.service.json("GET", "/api/me", key=key)[0], 401)

    def test_code_exchange_failures(self):
        cases = [
            ("wrong verifier", self.sign_in(), "x" * 43),
            ("verifier too short", self.sign_in(verifier="abc", challenge=dev_service.s256(
                "abc" + "a" * 40)), "abc"),
            ("unknown code", "nothing-like-it", RFC_VERIFIER),
        ]
        for label, code, verifier in cases:
            with self.subTest(case=label):
                self.assertEqual(self.exchange(code, verifier)[0], 400)
        # A code is good once, also after a failed try.
        code = self.sign_in()
        self.assertEqual(self.exchange(code, "y" * 43)[0], 400)
        self.assertEqual(self.exchange(code)[0], 400)
        code = self.sign_in()
        self.assertEqual(self.exchange(code)[0], 200)
        self.assertEqual(self.exchange(code)[0], 400)
        for body in (b"{", b"[]", b'{"code": 1, "verifier": "v"}'):
            with self.subTest(body=body):
                status, _, _ = self.service.request("POST", "/api/connect/token", body=body)
                self.assertEqual(status, 400)

    def test_sign_in_page_refuses_bad_links(self):
        for query in ({"port": "0", "challenge": RFC_CHALLENGE},
                      {"port": "70000", "challenge": RFC_CHALLENGE},
                      {"port": "x", "challenge": RFC_CHALLENGE},
                      {"port": "5000", "challenge": "short"},
                      {"port": "5000", "challenge": RFC_CHALLENGE[:-1] + "+"}):
            with self.subTest(query=query):
                status, _, _ = self.service.request(
                    "GET", "/connect?" + urllib.parse.urlencode(query))
                self.assertEqual(status, 400)

    def test_device_name_is_shown_escaped(self):
        query = urllib.parse.urlencode({"port": 5000, "challenge": RFC_CHALLENGE,
                                        "name": "<b>Desk</b> é"})
        _, page, _ = self.service.request("GET", "/connect?" + query)
        self.assertIn("&lt;b&gt;Desk&lt;/b&gt; é".encode("utf-8"), page)
        self.assertNotIn(b"<b>Desk", page)


class AccountTest(ServiceCase):
    def test_agreeing_clears_the_request_to_agree_again(self):
        key = self.service.account("agree@example.invalid", agree=["terms"])
        self.assertEqual(self.service.json("GET", "/api/me", key=key)[1]["agree"], ["terms"])
        status, _, _ = self.service.request("POST", "/api/agree", key=key,
                                            body=b'{"privacy":"0","terms":"1"}')
        self.assertEqual(status, 200)
        self.assertEqual(self.service.json("GET", "/api/me", key=key)[1]["agree"], ["terms"])
        status, _, _ = self.service.request("POST", "/api/agree", key=key,
                                            body=b'{"privacy":"1","terms":"1"}')
        self.assertEqual(self.service.json("GET", "/api/me", key=key)[1]["agree"], [])
        self.assertEqual(self.service.json("POST", "/api/agree", {"terms": "1"}, key=key)[0],
                         400)
        self.assertEqual(self.service.json("POST", "/api/agree",
                                           {"terms": "1", "privacy": "1"})[0], 401)
        log = self.service.json("GET", "/_dev/state")[1]["requests"]
        agree = [r for r in log if r["path"] == "/api/agree"][1]
        self.assertEqual(agree["body"], '{"privacy":"1","terms":"1"}')
        self.assertEqual((agree["version"], agree["authorization"]), ("0.2.0", "bearer"))

    def test_new_legal_versions(self):
        docs = self.service.control("legal", {"terms": {"version": "2", "required": "1",
                                                        "changes": "Shorter."},
                                              "agree": ["terms"]})
        try:
            self.assertEqual((docs["terms"]["version"], docs["terms"]["required"]), ("2", "1"))
            key = self.service.account("legal@example.invalid", key=True)
            me = self.service.json("GET", "/api/me", key=key)[1]
            self.assertEqual(me["legal"]["terms"]["changes"], "Shorter.")
        finally:
            self.service.control("legal", {"terms": {"version": "1", "required": "",
                                                     "changes": ""}, "agree": []})

    def test_pretend_purchase_adds_the_pack(self):
        key = self.service.account("buyer@example.invalid", tokens=3)
        status, page, _ = self.service.request("GET", "/buy?pack=medium")
        self.assertEqual(status, 200)
        self.assertIn(b"Test version", page)
        self.assertEqual(self.service.request("GET", "/buy?pack=huge")[0], 404)
        status, _, _ = self.service.request("POST", "/buy", form={
            "pack": "medium", "email": "buyer@example.invalid"})
        self.assertEqual(status, 200)
        self.assertEqual(self.service.json("GET", "/api/me", key=key)[1]["tokens"], 63)
        status, _, _ = self.service.request("POST", "/buy", form={
            "pack": "medium", "email": "nobody@example.invalid"})
        self.assertEqual(status, 400)

    def test_browser_session_fills_the_purchase_page(self):
        code = self.sign_in("cookie@example.invalid")
        self.assertEqual(self.exchange(code)[0], 200)
        status, _, headers = self.service.request("POST", "/connect", form={
            "port": 5000, "challenge": RFC_CHALLENGE, "name": "x",
            "email": "cookie@example.invalid"})
        cookie = headers["Set-Cookie"].split(";")[0]
        self.assertIn("HttpOnly", headers["Set-Cookie"])
        _, page, _ = self.service.request("GET", "/buy?pack=small", headers={"Cookie": cookie})
        self.assertIn(b'value="cookie@example.invalid"', page)

    def test_map_charges_follow_the_prices(self):
        key = self.service.account("maps@example.invalid", tokens=6, free_translucency=1)

        def charge(job, name, included=False):
            return self.service.json("POST", "/api/maps/charge",
                                     {"job": job, "map": name, "included": included}, key=key)

        balances = [charge("j1", n)[1]["tokens"]
                    for n in ("depth", "normals", "thickness", "material")]
        self.assertEqual(balances, [5, 4, 3, 1])  # the fourth map costs two: 5 in all
        self.assertEqual(charge("j1", "translucency", included=True)[1]["tokens"], 1)
        self.assertEqual(charge("j2", "translucency")[1]["tokens"], 1)  # the free one
        me = self.service.json("GET", "/api/me", key=key)[1]
        self.assertEqual((me["tokens"], me["free_translucency"]), (1, 0))
        self.assertEqual(charge("j3", "translucency")[1]["tokens"], 0)
        self.assertEqual(charge("j4", "depth")[0], 402)
        self.assertEqual(charge("j4", "wings")[0], 400)
        self.assertEqual(self.service.json("POST", "/api/maps/charge",
                                           {"job": "j", "map": "depth"})[0], 401)


class FaultTest(ServiceCase):
    def set_fault(self, path, fault):
        self.service.control("faults", {"path": path, "fault": fault})

    def test_status_faults_have_empty_bodies(self):
        key = self.service.account("faults@example.invalid")
        for fault in ("401", "503"):
            with self.subTest(fault=fault):
                self.set_fault("/api/me", fault)
                self.assertEqual(self.service.request("GET", "/api/me", key=key)[:2],
                                 (int(fault), b""))
        self.set_fault("/api/me", "none")
        self.assertEqual(self.service.json("GET", "/api/me", key=key)[0], 200)

    def test_oversized_and_malformed_answers(self):
        self.set_fault("/api/config", "oversized")
        status, body, _ = self.service.request("GET", "/api/config")
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 1_000_000)
        self.assertEqual(json.loads(body)["payments"], "pretend")  # still JSON, just too big
        self.set_fault("/api/config", "malformed")
        status, body, _ = self.service.request("GET", "/api/config")
        self.assertEqual(status, 200)
        self.assertRaises(ValueError, json.loads, body)

    def test_slow_and_dropped_answers(self):
        self.set_fault("/api/legal", "slow:1.5")
        start = time.monotonic()
        self.assertEqual(self.service.json("GET", "/api/legal")[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 1.4)
        self.assertRaises(OSError, self.service.request, "GET", "/api/legal", timeout=0.5)
        self.set_fault("*", "drop")
        self.assertRaises(OSError, self.service.request, "GET", "/api/config")
        # The controls themselves are never faulted.
        self.assertEqual(self.service.json("GET", "/_dev/state")[0], 200)

    def test_bad_fault_specs(self):
        for fault in ("teapot", "99", "slow:x", "503@0"):
            with self.subTest(fault=fault):
                status, _ = self.service.json("POST", "/_dev/faults",
                                              {"path": "/api/me", "fault": fault})
                self.assertEqual(status, 400)

    def test_request_log_never_holds_keys_or_verifiers(self):
        key = self.service.account("quiet@example.invalid")
        self.service.json("GET", "/api/me", key=key)
        code = self.sign_in()
        self.exchange(code)
        _, body, _ = self.service.request("GET", "/_dev/state")
        text = body.decode("utf-8")
        self.assertNotIn(key, text)
        self.assertNotIn(RFC_VERIFIER, text)
        self.assertNotIn(code, text)


if __name__ == "__main__":
    unittest.main()
