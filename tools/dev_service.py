#!/usr/bin/env python3
# The development service: accounts, prices, legal documents, browser sign-in with PKCE,
# pretend purchases and map charges, on 127.0.0.1 only, with switchable faults for tests.
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dev_service_pages as pages  # noqa: E402

APP_VERSION = "0.2.0"
PRICES = [0, 1, 2, 3, 5]
PACKS = [
    {"id": "small", "dollars": 5, "tokens": 25},
    {"id": "medium", "dollars": 10, "tokens": 60},
    {"id": "large", "dollars": 25, "tokens": 175},
]
MAX_BODY = 64 * 1024
CODE_SECONDS = 600
OVERSIZE = 1_000_001
VERIFIER_RE = re.compile(r"[A-Za-z0-9._~-]{43,128}")
CHALLENGE_RE = re.compile(r"[A-Za-z0-9_-]{43}")
EMAIL_RE = re.compile(r"[^@\s<>\"']{1,100}@[^@\s<>\"']{1,100}")
MAP_NAMES = {"depth", "normals", "thickness", "material", "translucency"}


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def key_digest(key):
    return hashlib.sha256(key.encode("utf-8")).hexdigest()


def maps_price(n):
    return PRICES[n] if n < len(PRICES) else n + n // 4


class Answer:
    def __init__(self, status, body=b"", ctype="application/json", headers=None):
        self.status = status
        self.body = body
        self.ctype = ctype
        self.headers = headers or []


def json_answer(status, value):
    return Answer(status, json.dumps(value, separators=(",", ":")).encode("utf-8"))


def html_answer(status, body, headers=None):
    return Answer(status, body, "text/html; charset=utf-8", headers)


class Fault:
    """One switched-on fault: kind is a status number, "slow", "oversized", "malformed" or
    "drop" (close without answering); times None means every request."""

    def __init__(self, kind, seconds=0.0, times=None):
        self.kind = kind
        self.seconds = seconds
        self.times = times

    @classmethod
    def parse(cls, text):
        text = text.strip()
        times = None
        if "@" in text:
            text, n = text.rsplit("@", 1)
            times = int(n)
            if times < 1:
                raise ValueError("times")
        if text.isdigit() and 100 <= int(text) <= 599:
            return cls(int(text), times=times)
        if text.startswith("slow"):
            seconds = float(text.split(":", 1)[1]) if ":" in text else 25.0
            if not 0 <= seconds <= 3600:
                raise ValueError("seconds")
            return cls("slow", seconds, times)
        if text in ("oversized", "malformed", "drop"):
            return cls(text, times=times)
        raise ValueError("unknown fault " + text)


class State:
    """Everything the service knows, under one lock."""

    def __init__(self, start_tokens, start_free, state_file=None):
        self.lock = threading.Lock()
        self.start_tokens = start_tokens
        self.start_free = start_free
        self.state_file = state_file
        self.base_url = ""
        self.port = 0        # the port last listened on, kept so the address stays the same
        self.accounts = {}   # email -> account record (dict)
        self.keys = {}       # digest of an account key -> email
        self.codes = {}      # one-time sign-in code -> (challenge, email, expiry)
        self.sessions = {}   # browser cookie -> email
        self.jobs = {}       # (email, job) -> paid maps charged so far
        self.faults = {}     # path or "*" -> Fault
        self.requests = []   # recent requests, for tests
        self.versions = {"terms": "1", "privacy": "1"}
        self.doc_overrides = {"terms": {}, "privacy": {}}
        self.args = None
        self.load()

    # --- persistence (accounts and key digests only)

    def load(self):
        if not self.state_file or not os.path.exists(self.state_file):
            return
        with open(self.state_file, "r", encoding="utf-8") as f:
            data = json.load(f)
        self.accounts = data.get("accounts", {})
        self.keys = data.get("keys", {})
        port = data.get("port", 0)
        self.port = port if isinstance(port, int) and 0 < port < 65536 else 0

    def save(self):
        if not self.state_file:
            return
        tmp = self.state_file + ".part"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"port": self.port, "accounts": self.accounts, "keys": self.keys}, f, indent=2)
        os.replace(tmp, self.state_file)

    # --- records

    def account(self, email, create=True):
        acct = self.accounts.get(email)
        if acct is None and create:
            acct = {"email": email, "tokens": self.start_tokens,
                    "free_translucency": self.start_free,
                    "agreed": {"terms": "", "privacy": ""}, "agree": []}
            self.accounts[email] = acct
        return acct

    def new_key(self, email):
        key = secrets.token_urlsafe(32)
        self.keys[key_digest(key)] = email
        return key

    def docs(self):
        d = pages.docs(self.base_url, self.versions["terms"], self.versions["privacy"])
        for name in ("terms", "privacy"):
            d[name].update(self.doc_overrides[name])
        return d

    def info(self, acct):
        return {
            "email": acct["email"] if acct else "",
            "tokens": acct["tokens"] if acct else 0,
            "free_translucency": acct["free_translucency"] if acct else 0,
            "prices": PRICES,
            "packs": PACKS,
            "min_version": APP_VERSION,
            "release_url": self.base_url + "/api/release",
            "payments": "pretend",
            "legal": self.docs(),
            "agree": list(acct["agree"]) if acct else [],
        }


# --- request helpers


class Request:
    def __init__(self, handler, state):
        self.handler = handler
        self.state = state
        parts = urllib.parse.urlsplit(handler.path)
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        self.method = handler.command
        self.headers = handler.headers
        self.body = b""

    def arg(self, name, source=None):
        values = (source if source is not None else self.query).get(name)
        return values[0] if values else ""

    def form(self):
        try:
            return urllib.parse.parse_qs(self.body.decode("utf-8"), keep_blank_values=True)
        except UnicodeDecodeError:
            return {}

    def json_object(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return value if isinstance(value, dict) else None

    def bearer_email(self):
        """The account of the request's key (caller holds the lock), or None."""
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return self.state.keys.get(key_digest(auth[7:]))

    def cookie_email(self):
        cookie = self.headers.get("Cookie", "")
        for part in cookie.split(";"):
            name, _, value = part.strip().partition("=")
            if name == "qm_dev":
                return self.state.sessions.get(value)
        return None


def unauthorized():
    return json_answer(401, {"error": "Sign in again."})


def bad_request(text):
    return json_answer(400, {"error": text})


# --- the API


def api_config(req):
    with req.state.lock:
        return json_answer(200, req.state.info(None))


def api_me(req):
    with req.state.lock:
        email = req.bearer_email()
        if email is None:
            return unauthorized()
        return json_answer(200, req.state.info(req.state.account(email)))


def api_legal(req):
    with req.state.lock:
        return json_answer(200, req.state.docs())


def api_agree(req):
    body = req.json_object()
    with req.state.lock:
        email = req.bearer_email()
        if email is None:
            return unauthorized()
        if (body is None or not isinstance(body.get("terms"), str)
                or not isinstance(body.get("privacy"), str)):
            return bad_request("Send the versions agreed to.")
        acct = req.state.account(email)
        acct["agreed"] = {"terms": body["terms"], "privacy": body["privacy"]}
        if (body["terms"] == req.state.versions["terms"]
                and body["privacy"] == req.state.versions["privacy"]):
            acct["agree"] = []
        req.state.save()
        return json_answer(200, {})


def api_signout(req):
    with req.state.lock:
        email = req.bearer_email()
        if email is None:
            return unauthorized()
        auth = req.headers.get("Authorization", "")
        req.state.keys.pop(key_digest(auth[7:]), None)
        req.state.save()
        return json_answer(200, {})


def api_connect_token(req):
    body = req.json_object()
    if body is None or not isinstance(body.get("code"), str) \
            or not isinstance(body.get("verifier"), str):
        return bad_request("Send the code and the verifier.")
    with req.state.lock:
        # A code is good for one exchange only, whatever its outcome.
        entry = req.state.codes.pop(body["code"], None)
        if entry is None:
            return bad_request("That code is unknown or was used already.")
        challenge, email, expiry = entry
        verifier = body["verifier"]
        if time.monotonic() > expiry:
            return bad_request("That code has expired.")
        if not VERIFIER_RE.fullmatch(verifier) or \
                not hmac.compare_digest(s256(verifier), challenge):
            return bad_request("The verifier does not match the challenge.")
        key = req.state.new_key(email)
        req.state.save()
        return json_answer(200, {"token": key})


def api_maps_charge(req):
    """One map made for a maps job; each job pays the price of n maps once its n-th paid map
    arrives. A map the engine included by itself is free."""
    body = req.json_object()
    with req.state.lock:
        email = req.bearer_email()
        if email is None:
            return unauthorized()
        if (body is None or not isinstance(body.get("job"), str) or len(body["job"]) > 64
                or body.get("map") not in MAP_NAMES):
            return bad_request("Name the job and the map.")
        acct = req.state.account(email)
        if body.get("included") is True:
            return json_answer(200, {"tokens": acct["tokens"]})
        if body["map"] == "translucency" and acct["free_translucency"] > 0:
            acct["free_translucency"] -= 1
            req.state.save()
            return json_answer(200, {"tokens": acct["tokens"]})
        key = (email, body["job"])
        n = req.state.jobs.get(key, 0) + 1
        cost = maps_price(n) - maps_price(n - 1)
        if acct["tokens"] < cost:
            return json_answer(402, {"error": "Not enough tokens."})
        acct["tokens"] -= cost
        req.state.jobs[key] = n
        if len(req.state.jobs) > 10000:
            req.state.jobs.clear()
        req.state.save()
        return json_answer(200, {"tokens": acct["tokens"]})


# --- pages


def redirect(location, headers=()):
    return Answer(302, b"", "text/plain", [("Location", location)] + list(headers))


def connect_args(req, source):
    port, challenge = req.arg("port", source), req.arg("challenge", source)
    name = req.arg("name", source)[:40] or "This computer"
    if not port.isdigit() or not 1 <= int(port) <= 65535 or not CHALLENGE_RE.fullmatch(challenge):
        return None
    return int(port), challenge, name


def page_connect(req):
    if req.method == "GET":
        args = connect_args(req, req.query)
        if args is None:
            return html_answer(400, pages.message_page(
                "Sign-in link not valid", "Go back to the app and click Sign in again."))
        with req.state.lock:
            email = req.cookie_email() or "dev@example.invalid"
        return html_answer(200, pages.connect_page(args[0], args[1], args[2], email))
    form = req.form()
    args = connect_args(req, form)
    email = req.arg("email", form).strip()
    if args is None:
        return html_answer(400, pages.message_page(
            "Sign-in link not valid", "Go back to the app and click Sign in again."))
    if not EMAIL_RE.fullmatch(email):
        return html_answer(400, pages.connect_page(args[0], args[1], args[2], email))
    port, challenge, _name = args
    with req.state.lock:
        req.state.account(email)
        code = secrets.token_urlsafe(24)
        now = time.monotonic()
        req.state.codes = {c: v for c, v in req.state.codes.items() if v[2] > now}
        req.state.codes[code] = (challenge, email, now + CODE_SECONDS)
        session = secrets.token_urlsafe(24)
        req.state.sessions[session] = email
        req.state.save()
    cookie = ("Set-Cookie", "qm_dev=%s; Path=/; HttpOnly; SameSite=Lax" % session)
    return redirect("http://127.0.0.1:%d/?code=%s" % (port, code), [cookie])


def page_signup(req):
    if req.method == "GET":
        return html_answer(200, pages.signup_page())
    email = req.arg("email", req.form()).strip()
    if not EMAIL_RE.fullmatch(email):
        return html_answer(400, pages.signup_page())
    with req.state.lock:
        req.state.account(email)
        req.state.save()
    return html_answer(200, pages.message_page(
        "Account made", "Go back to the app and click Sign in."))


def find_pack(pack_id):
    return next((p for p in PACKS if p["id"] == pack_id), None)


def page_buy(req):
    if req.method == "GET":
        pack = find_pack(req.arg("pack"))
        if pack is None:
            return html_answer(404, pages.message_page("No such pack", "Go back to the app."))
        with req.state.lock:
            email = req.cookie_email() or ""
        return html_answer(200, pages.buy_page(pack, email))
    form = req.form()
    pack = find_pack(req.arg("pack", form))
    email = req.arg("email", form).strip()
    if pack is None:
        return html_answer(404, pages.message_page("No such pack", "Go back to the app."))
    with req.state.lock:
        acct = req.state.account(email, create=False)
        if acct is None:
            return html_answer(400, pages.buy_page(pack, email))
        acct["tokens"] += pack["tokens"]
        req.state.save()
    return html_answer(200, pages.message_page(
        "Tokens added", "%d tokens were added. Go back to the app." % pack["tokens"]))


def page_terms(req):
    with req.state.lock:
        return html_answer(200, pages.document_page(req.state.docs()["terms"]))


def page_privacy(req):
    with req.state.lock:
        return html_answer(200, pages.document_page(req.state.docs()["privacy"]))


# --- controls for tests (never faulted)


def dev_faults(req):
    body = req.json_object()
    if body is None:
        return bad_request("Send a JSON object.")
    with req.state.lock:
        if body.get("clear"):
            req.state.faults.clear()
        if "path" in body:
            try:
                if body.get("fault") in (None, "", "none"):
                    req.state.faults.pop(body["path"], None)
                else:
                    req.state.faults[body["path"]] = Fault.parse(str(body["fault"]))
            except ValueError as e:
                return bad_request(str(e))
        return json_answer(200, {"faults": sorted(req.state.faults)})


def dev_account(req):
    body = req.json_object()
    if body is None or not EMAIL_RE.fullmatch(str(body.get("email", ""))):
        return bad_request("Send an e-mail address.")
    with req.state.lock:
        acct = req.state.account(body["email"])
        for field in ("tokens", "free_translucency"):
            if isinstance(body.get(field), int) and body[field] >= 0:
                acct[field] = body[field]
        if isinstance(body.get("agree"), list):
            acct["agree"] = [str(v) for v in body["agree"]]
        key = req.state.new_key(acct["email"]) if body.get("key", True) else None
        req.state.save()
        answer = {"account": acct}
        if key:
            answer["token"] = key
        return json_answer(200, answer)


def dev_legal(req):
    body = req.json_object()
    if body is None:
        return bad_request("Send a JSON object.")
    with req.state.lock:
        for name in ("terms", "privacy"):
            doc = body.get(name)
            if isinstance(doc, dict):
                fields = {k: str(v) for k, v in doc.items()
                          if k in ("version", "required", "applies", "changes", "title", "url",
                                   "text")}
                if "version" in fields:
                    req.state.versions[name] = fields.pop("version")
                req.state.doc_overrides[name].update(fields)
        if isinstance(body.get("agree"), list):
            for acct in req.state.accounts.values():
                acct["agree"] = [str(v) for v in body["agree"]]
        return json_answer(200, req.state.docs())


def dev_state(req):
    with req.state.lock:
        return json_answer(200, {"accounts": req.state.accounts,
                                 "requests": req.state.requests[-200:],
                                 "codes": len(req.state.codes)})


# Method and path -> handler. New endpoints (the signed update list at /api/release, say) go
# here or into a dev_service_routes_*.py module (see load_extensions).
ROUTES = {
    ("GET", "/api/config"): api_config,
    ("GET", "/api/me"): api_me,
    ("GET", "/api/legal"): api_legal,
    ("POST", "/api/agree"): api_agree,
    ("POST", "/api/signout"): api_signout,
    ("POST", "/api/connect/token"): api_connect_token,
    ("POST", "/api/maps/charge"): api_maps_charge,
    ("GET", "/connect"): page_connect,
    ("POST", "/connect"): page_connect,
    ("GET", "/signup"): page_signup,
    ("POST", "/signup"): page_signup,
    ("GET", "/buy"): page_buy,
    ("POST", "/buy"): page_buy,
    ("GET", "/terms"): page_terms,
    ("GET", "/privacy"): page_privacy,
    ("POST", "/_dev/faults"): dev_faults,
    ("POST", "/_dev/account"): dev_account,
    ("POST", "/_dev/legal"): dev_legal,
    ("GET", "/_dev/state"): dev_state,
}


def load_extensions(parser, folder=None):
    """Modules named dev_service_routes_*.py beside this file add endpoints: each may define
    ROUTES (merged into the table) and add_arguments(parser); handlers find the parsed
    arguments as req.state.args."""
    import glob
    import importlib
    folder = folder or os.path.dirname(os.path.abspath(__file__))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    mods = []
    for path in sorted(glob.glob(os.path.join(folder, "dev_service_routes_*.py"))):
        mod = importlib.import_module(os.path.basename(path)[:-3])
        if hasattr(mod, "add_arguments"):
            mod.add_arguments(parser)
        ROUTES.update(getattr(mod, "ROUTES", {}))
        mods.append(mod)
    return mods


def apply_fault(fault, answer):
    """The answer as the fault changes it, or None to drop the connection."""
    if fault.kind == "drop":
        return None
    if isinstance(fault.kind, int):
        return Answer(fault.kind, b"")
    if fault.kind == "slow":
        time.sleep(fault.seconds)
        return answer
    if fault.kind == "malformed":
        return Answer(200, b'{"email": "dev@exa')
    # oversized: still valid JSON, just over the client's limit
    pad = b'"padding":"' + b"x" * OVERSIZE + b'"'
    body = answer.body
    if body.startswith(b"{") and body != b"{}":
        body = b"{" + pad + b"," + body[1:]
    else:
        body = b"{" + pad + b"}"
    return Answer(200, body, answer.ctype)


class Handler(BaseHTTPRequestHandler):
    server_version = "QuillmoorDev/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s\n" % (fmt % args))

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        state = self.server.state
        req = Request(self, state)
        length = self.headers.get("Content-Length")
        try:
            length = int(length) if length else 0
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send(json_answer(413, {"error": "Too large."}), close=True)
            return
        req.body = self.rfile.read(length) if length else b""
        route = ROUTES.get((req.method, req.path))
        fault = None
        if not req.path.startswith("/_dev/"):
            with state.lock:
                fault = state.faults.get(req.path) or state.faults.get("*")
                if fault is not None and fault.times is not None:
                    fault.times -= 1
                    if fault.times <= 0:
                        key = req.path if state.faults.get(req.path) is fault else "*"
                        del state.faults[key]
                state.requests.append({
                    "method": req.method, "path": req.path,
                    "query": urllib.parse.urlsplit(self.path).query,
                    "version": self.headers.get("X-App-Version"),
                    "content_type": self.headers.get("Content-Type"),
                    "authorization": ("bearer" if self.headers.get("Authorization", "")
                                      .startswith("Bearer ") else
                                      "other" if "Authorization" in self.headers else None),
                    "body": None if req.path == "/api/connect/token"
                    else req.body.decode("utf-8", "replace"),
                })
                del state.requests[:-500]
        if route is None:
            known = any(p == req.path for (_m, p) in ROUTES)
            answer = json_answer(405 if known else 404, {"error": "Not here."})
        else:
            try:
                answer = route(req)
            except Exception as e:  # one bad request never stops the service
                sys.stderr.write("error in %s: %r\n" % (req.path, e))
                answer = json_answer(500, {"error": "The development service failed."})
        if fault is not None:
            answer = apply_fault(fault, answer)
            if answer is None:
                self.close_connection = True
                return
        self.send(answer)

    def send(self, answer, close=False):
        try:
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.ctype)
            self.send_header("Content-Length", str(len(answer.body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in answer.headers:
                self.send_header(name, value)
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(answer.body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server(port, state, verbose=False):
    server = Server(("127.0.0.1", port), Handler)
    server.state = state
    server.verbose = verbose
    state.base_url = "http://127.0.0.1:%d" % server.server_address[1]
    return server


def main(argv=None):
    ap = argparse.ArgumentParser(description="Quillmoor development service (127.0.0.1 only).")
    ap.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks the port kept in the state file when it "
                         "is free, else any free one")
    ap.add_argument("--tokens", type=int, default=20, help="balance of a new account")
    ap.add_argument("--free-translucency", type=int, default=1,
                    help="free translucency maps of a new account")
    ap.add_argument("--state", help="file that keeps accounts, key digests and the port across runs")
    ap.add_argument("--fault", action="append", default=[], metavar="PATH=KIND",
                    help="switch on a fault: KIND is a status (401, 503...), slow[:SECONDS], "
                         "oversized, malformed or drop, optionally @TIMES; PATH may be *")
    ap.add_argument("--stdin-lifeline", action="store_true",
                    help="stop when standard input closes (the parent has gone)")
    ap.add_argument("--verbose", action="store_true", help="log every request to stderr")
    load_extensions(ap)
    args = ap.parse_args(argv)

    state = State(args.tokens, args.free_translucency, args.state)
    state.args = args
    for text in args.fault:
        path, sep, kind = text.partition("=")
        if not sep:
            ap.error("a fault is PATH=KIND")
        try:
            state.faults[path] = Fault.parse(kind)
        except ValueError as e:
            ap.error(str(e))
    server = None
    if args.port == 0 and state.port:
        # The port of the last run, when it is free: the app keeps its saved key only for the
        # same address.
        try:
            server = make_server(state.port, state, args.verbose)
        except OSError:
            server = None
    if server is None:
        server = make_server(args.port, state, args.verbose)
    if args.state and state.port != server.server_address[1]:
        with state.lock:
            state.port = server.server_address[1]
            state.save()

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    # Before the port is told: a caller may signal as soon as it has read it.
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    if args.stdin_lifeline:
        def watch():
            try:
                # Unbuffered reads: a daemon thread blocked in a buffered reader aborts the
                # interpreter at exit.
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            stop()
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
