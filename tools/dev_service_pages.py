# The development service's legal texts and its small HTML pages (sign-in, sign-up, purchase).
import html

TERMS_TEXT = """Quillmoor development service: terms of use

This is a development stand-in for the Quillmoor service. It runs on your own computer, \
talks only to programs on this computer, and is not the real service.

1. It is for building and testing Quillmoor. Do not rely on it for anything else.
2. Accounts, tokens and purchases here are pretend. No money is taken and nothing you do here \
is kept anywhere but on this computer.
3. Maps made while using it come from the development engine's simple image rules, not from a \
trained model, and may be wrong.
4. It comes with no warranty of any kind."""

PRIVACY_TEXT = """Quillmoor development service: privacy policy

This development stand-in keeps what it knows in the memory of the running program, and in a \
state file only when it was started with one.

- It knows the e-mail address you type when signing in, your pretend token balance and which \
versions of these documents you agreed to.
- It keeps only a digest of each account key, never the key itself.
- It sends nothing to anybody: it answers only programs on this computer.
- Stopping it forgets everything that is not in its state file; deleting that file forgets the rest."""


def docs(base_url, terms_version="1", privacy_version="1"):
    return {
        "terms": {
            "version": terms_version,
            "required": "",
            "applies": "2026-01-01",
            "changes": "First version of the development terms.",
            "title": "Terms of use (development service)",
            "url": base_url + "/terms",
            "text": TERMS_TEXT,
        },
        "privacy": {
            "version": privacy_version,
            "required": "",
            "applies": "2026-01-01",
            "changes": "First version of the development privacy policy.",
            "title": "Privacy policy (development service)",
            "url": base_url + "/privacy",
            "text": PRIVACY_TEXT,
        },
    }


def e(text):
    return html.escape(str(text), quote=True)


def page(title, body):
    return ("<!doctype html><meta charset=utf-8><title>%s</title>"
            "<body style=\"background:#1c1c1c;color:#e6e6e6;font:18px system-ui;padding:60px;"
            "max-width:720px\"><h1 style=\"font-size:26px\">%s</h1>%s"
            "<p style=\"color:#8a8a8a;font-size:14px;margin-top:40px\">Quillmoor development "
            "service: a stand-in on this computer. Nothing here is real.</p>"
            % (e(title), e(title), body)).encode("utf-8")


def message_page(title, text):
    return page(title, "<p>%s</p>" % e(text))


def document_page(doc):
    paras = "".join("<p>%s</p>" % e(p).replace("\n", "<br>") for p in doc["text"].split("\n\n"))
    return page(doc["title"], "<p style=\"color:#8a8a8a\">Version %s</p>%s"
                % (e(doc["version"]), paras))


BUTTON = ("style=\"background:#ffbe5c;color:#000;border:0;border-radius:6px;"
          "padding:10px 18px;font:inherit;cursor:pointer\"")
FIELD = ("style=\"font:inherit;padding:8px;width:340px;background:#2a2a2a;color:#e6e6e6;"
         "border:1px solid #555\"")


def connect_page(port, challenge, name, email):
    return page("Sign in to Quillmoor", (
        "<p>Sign in to connect <b>%s</b> to your account.</p>"
        "<form method=post action=\"/connect\">"
        "<input type=hidden name=port value=\"%s\">"
        "<input type=hidden name=challenge value=\"%s\">"
        "<input type=hidden name=name value=\"%s\">"
        "<p><label>E-mail address<br><input name=email value=\"%s\" %s></label></p>"
        "<p><button type=submit %s>Sign in</button></p></form>"
        "<p>An account is made for a new address. <a style=\"color:#ffbe5c\" href=\"/signup\">"
        "Create one here</a> first if you prefer.</p>")
        % (e(name), e(port), e(challenge), e(name), e(email), FIELD, BUTTON))


def signup_page():
    return page("Create an account", (
        "<form method=post action=\"/signup\">"
        "<p><label>E-mail address<br><input name=email value=\"\" %s></label></p>"
        "<p><button type=submit %s>Create account</button></p></form>") % (FIELD, BUTTON))


def buy_page(pack, email):
    return page("Buy tokens", (
        "<p>%s tokens for $%s.</p>"
        "<p>Test version: buying is free, and no payment is made.</p>"
        "<form method=post action=\"/buy\">"
        "<input type=hidden name=pack value=\"%s\">"
        "<p><label>Account e-mail address<br><input name=email value=\"%s\" %s></label></p>"
        "<p><button type=submit %s>Pretend to pay</button></p></form>")
        % (e(pack["tokens"]), e(pack["dollars"]), e(pack["id"]), e(email), FIELD, BUTTON))
