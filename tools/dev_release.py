#!/usr/bin/env python3
# A signed Linux release for the development service: an Ed25519 key pair (new each run unless a
# key file is given), the application archive, the runtime parts and the signed update list.
import argparse
import ctypes
import ctypes.util
import hashlib
import json
import os
import stat
import sys
import zipfile

APP_VERSION = "0.2.0"
PART_NAMES = ("python", "torch", "model")


def _sodium():
    name = ctypes.util.find_library("sodium") or "libsodium.so.23"
    lib = ctypes.CDLL(name)
    if lib.sodium_init() < 0:
        raise RuntimeError("libsodium could not start")
    return lib


class SigningKey:
    """An Ed25519 key pair from a 32-byte seed."""

    def __init__(self, seed=None):
        self._lib = _sodium()
        self.seed = seed if seed is not None else os.urandom(32)
        if len(self.seed) != 32:
            raise ValueError("a seed is 32 bytes")
        self._pk = ctypes.create_string_buffer(32)
        self._sk = ctypes.create_string_buffer(64)
        self._lib.crypto_sign_seed_keypair(self._pk, self._sk, self.seed)

    @classmethod
    def from_file(cls, path):
        """The key kept in path (created with mode 0600 when missing). Never commit it."""
        if os.path.exists(path):
            with open(path, "rb") as f:
                return cls(f.read())
        key = cls()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key.seed)
        return key

    def public_hex(self):
        return self._pk.raw.hex()

    def sign_hex(self, message):
        sig = ctypes.create_string_buffer(64)
        self._lib.crypto_sign_detached(sig, None, message, ctypes.c_ulonglong(len(message)), self._sk)
        return sig.raw.hex()


def _add(z, name, data, mode):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix, so the mode below is read
    info.external_attr = (stat.S_IFREG | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, data)


def _app_files(exe, engine_dir, version):
    files = []
    if exe:
        with open(exe, "rb") as f:
            files.append(("Quillmoor", f.read(), 0o755))
    else:
        files.append(("Quillmoor", ("#!/bin/sh\necho 'Quillmoor %s (development stand-in)'\n" % version).encode(),
                      0o755))
    if engine_dir:
        for root, dirs, names in os.walk(engine_dir):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
            for n in sorted(names):
                if n.endswith(".pyc"):
                    continue
                full = os.path.join(root, n)
                rel = os.path.relpath(full, os.path.dirname(engine_dir.rstrip("/")))
                with open(full, "rb") as f:
                    mode = 0o755 if os.stat(full).st_mode & 0o111 else 0o644
                    files.append((rel.replace(os.sep, "/"), f.read(), mode))
    else:
        files.append(("engine/engine.py", b"# development stand-in of the map engine\n", 0o644))
    return files


def _part_files(name):
    if name == "python":
        # The system's interpreter behind the path the program looks for.
        return [("bin/python3", b'#!/bin/sh\nexec /usr/bin/python3 "$@"\n', 0o755)]
    return [("README", ("development stand-in of the %s part\n" % name).encode(), 0o644)]


def _write_zip(path, files):
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, data, mode in files:
            _add(z, name, data, mode)
    os.replace(tmp, path)
    with open(path, "rb") as f:
        data = f.read()
    return hashlib.sha256(data).hexdigest(), len(data)


def build_release(folder, base_url, key=None, app_version=APP_VERSION, parts=PART_NAMES, exe=None,
                  engine_dir=None, url_prefix="/release/"):
    """Writes <name>.zip for the app and each part and release.json (the signed list) into folder.
    Returns the public key (hex), the manifest text and the signed document."""
    os.makedirs(folder, exist_ok=True)
    key = key or SigningKey()

    def item(name, version, files):
        digest, size = _write_zip(os.path.join(folder, name + ".zip"), files)
        return {"name": name, "version": version, "url": base_url + url_prefix + name + ".zip",
                "sha256": digest, "size": size}

    manifest = {
        "app": item("app", app_version, _app_files(exe, engine_dir, app_version)),
        "parts": [item(p, "1", _part_files(p)) for p in parts],
    }
    text = json.dumps(manifest, separators=(",", ":"))
    signed = {"manifest": text, "signature": key.sign_hex(text.encode("utf-8"))}
    tmp = os.path.join(folder, "release.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(signed, f, separators=(",", ":"))
    os.replace(tmp, os.path.join(folder, "release.json"))
    with open(os.path.join(folder, "public_key.txt"), "w") as f:
        f.write(key.public_hex() + "\n")
    return {"public_key": key.public_hex(), "manifest": text, "signed": signed}


def main(argv=None):
    ap = argparse.ArgumentParser(description="Make a signed development release.")
    ap.add_argument("folder", help="where the archives and release.json go")
    ap.add_argument("--base-url", required=True, help="the development service, e.g. http://127.0.0.1:8123")
    ap.add_argument("--key-file", help="32-byte key seed to reuse (made when missing); default: a new key")
    ap.add_argument("--app-version", default=APP_VERSION)
    ap.add_argument("--exe", help="the program to put into the app archive")
    ap.add_argument("--engine", help="the engine folder to put into the app archive")
    args = ap.parse_args(argv)
    key = SigningKey.from_file(args.key_file) if args.key_file else SigningKey()
    out = build_release(args.folder, args.base_url.rstrip("/"), key, args.app_version, exe=args.exe,
                        engine_dir=args.engine)
    # The public key, for -DQM_UPDATE_PUBLIC_KEY=... of a build that should trust this list.
    sys.stdout.write(out["public_key"] + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
