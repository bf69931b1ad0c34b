# Charging each map to the user's account at the service, with the key the app hands over.
import json
import secrets
import urllib.error
import urllib.request

import engine_files as files

DEFAULT_VERSION = "0.2.0"


def _allowed_base(url):
    # The key only ever travels over https or to this machine.
    return url.startswith("https://") or url.startswith("http://127.0.0.1:") \
        or url.startswith("http://localhost:")


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


class Charger:
    """One maps job's charges. Without the service variables nothing is charged (a development
    run without an account)."""

    def __init__(self, env):
        self.server = env.get("TESSARY_SERVER", "").rstrip("/")
        self.key = env.get("TESSARY_KEY", "")
        self.version = env.get("TESSARY_VERSION") or DEFAULT_VERSION
        self.job = secrets.token_hex(8)
        if self.server and not _allowed_base(self.server):
            raise files.EngineError("The engine was given a server address it does not trust.")

    @property
    def active(self):
        return bool(self.server and self.key)

    def charge(self, name, included):
        if not self.active:
            return
        body = json.dumps({"job": self.job, "map": name, "included": included},
                          separators=(",", ":")).encode("utf-8")
        req = urllib.request.Request(self.server + "/api/maps/charge", data=body, method="POST")
        req.add_header("Content-Type", "application/json")
        req.add_header("X-App-Version", self.version)
        req.add_header("Authorization", "Bearer " + self.key)
        handlers = [_NoRedirect()]
        if not self.server.startswith("https://"):
            handlers.append(urllib.request.ProxyHandler({}))
        opener = urllib.request.build_opener(*handlers)
        try:
            with opener.open(req, timeout=20) as resp:
                resp.read(1_000_000)
                return
        except urllib.error.HTTPError as e:
            status = e.code
        except (urllib.error.URLError, OSError, ValueError):
            raise files.EngineError("Could not reach the server. Check your internet connection.")
        if status == 401:
            raise files.EngineError("You were signed out. Please sign in again.")
        if status == 402:
            raise files.EngineError("You don't have enough tokens for these maps.")
        raise files.EngineError("The server answered %d. Please try again later." % status)
