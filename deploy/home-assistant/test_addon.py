#!/usr/bin/env python3
"""The add-on's own machinery, without a container runtime and without network.

    test_addon.py assemble ROOT CMAKE   the add-on repository that assemble makes
                                        from ROOT's HEAD passes check_addon.py,
                                        its source snapshot configures with CMake,
                                        and assemble refuses a folder in use
    test_addon.py entrypoint ROOT       the add-on's entry point, as root, gives
                                        the data folder to the service user and
                                        runs the image's entry point as that user
                                        with nothing of root left

Exits 0 when every check holds, 1 when one fails, 77 (skipped) when the
machine cannot run it: no git checkout, or not root for the entry point.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77
SERVICE_UID = 10001

failures = []


def check(what, holds, detail=""):
    if not holds:
        failures.append(f"{what}{': ' + detail if detail else ''}")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def test_assemble(root, cmake):
    if run(["git", "-C", root, "rev-parse", "--verify", "HEAD"]).returncode != 0:
        print(f"skipped: {root} is not a git checkout with a commit")
        return SKIP
    here = Path(__file__).resolve().parent
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "repository"
        made = run([str(here / "assemble"), str(out)])
        check("assemble succeeds", made.returncode == 0, made.stderr)
        if made.returncode != 0:
            return 1
        checked = run([sys.executable, str(here / "check_addon.py"), "--assembled", str(out)])
        check("check_addon.py passes on the assembled repository", checked.returncode == 0,
              checked.stdout + checked.stderr)
        again = run([str(here / "assemble"), str(out)])
        check("assemble refuses a folder that is not empty", again.returncode == 1
              and "is not empty" in again.stderr, again.stderr)
        # The snapshot is a source tree that CMake takes as it is (the image's configure step).
        configured = run([cmake, "-S", str(out / "solvik" / "source"), "-B", str(Path(tmp) / "build"),
                          "-DSOLVIK_TESTS=OFF", "-DSOLVIK_BENCH=OFF"])
        check("the source snapshot configures", configured.returncode == 0,
              configured.stdout[-2000:] + configured.stderr[-2000:])
    return 0


# What the program run last reports about itself.
PROGRAM = """#!/bin/sh
echo "ids $(id -u) $(id -g) $(id -G)"
echo "in $(pwd)"
echo "token ${SUPERVISOR_TOKEN:-none}"
grep -E '^(CapEff|CapBnd|CapPrm|NoNewPrivs):' /proc/self/status
exit 7
"""


def test_entrypoint(root):
    if os.geteuid() != 0:
        print("skipped: the entry point's work as root needs root")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        os.chmod(tmp, 0o755)
        # The image's files, as the image holds them: root's, readable by all.
        themes = tmp / "themes"
        (themes / "default").mkdir(parents=True)
        (themes / "default" / "base.html").write_text("base")
        for name, text in (("program", PROGRAM),
                           ("solvik-entrypoint", (Path(root) / "deploy" / "entrypoint.sh").read_text()),
                           ("addon-entrypoint", (Path(root) / "deploy" / "home-assistant" / "solvik"
                                                 / "entrypoint.sh").read_text())):
            (tmp / name).write_text(text)
            os.chmod(tmp / name, 0o755)
        # /data as the Supervisor leaves it: root's, with what an older run
        # left there (the settings, owner-only, and a link to a shipped theme).
        data = tmp / "data"
        (data / "templates").mkdir(parents=True)
        os.chmod(data, 0o700)
        (data / "config.json").write_text("{}")
        os.chmod(data / "config.json", 0o600)
        os.symlink(themes / "default", data / "templates" / "default")

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "SOLVIK_ENTRYPOINT": str(tmp / "solvik-entrypoint"),
               "SOLVIK_THEMES": str(themes), "SOLVIK_BINARY": str(tmp / "program"),
               "SUPERVISOR_TOKEN": "passed-on"}
        done = run([str(tmp / "addon-entrypoint")], cwd=data, env=env)
        lines = dict(line.split(None, 1) for line in done.stdout.splitlines() if len(line.split()) > 1)
        check("the program's exit status comes back", done.returncode == 7,
              f"status {done.returncode}, {done.stderr}")
        check("the program runs as the service user, its group only",
              lines.get("ids") == f"{SERVICE_UID} {SERVICE_UID} {SERVICE_UID}", done.stdout)
        check("the program runs in the data folder", lines.get("in") == str(data), done.stdout)
        check("the Supervisor's token reaches the program", lines.get("token") == "passed-on", done.stdout)
        for key in ("CapEff:", "CapPrm:", "CapBnd:"):
            check(f"no capability is left ({key})", lines.get(key) == "0000000000000000", done.stdout)
        check("no way back to root (no new privileges)", lines.get("NoNewPrivs:") == "1", done.stdout)
        for path in (data, data / "config.json", data / "templates", data / "templates" / "default"):
            owner = os.lstat(path)
            check(f"{path.relative_to(tmp)} is the service user's",
                  (owner.st_uid, owner.st_gid) == (SERVICE_UID, SERVICE_UID), f"{owner.st_uid}:{owner.st_gid}")
        check("config.json stays owner-only", stat.S_IMODE(os.stat(data / "config.json").st_mode) == 0o600)
        shipped = os.stat(themes / "default")
        check("a link's target (a shipped theme) stays root's", shipped.st_uid == 0 and shipped.st_gid == 0)

        # Started as another user already, it gives nothing away and runs on.
        own = tmp / "own"
        own.mkdir()
        os.chown(own, 65534, 65534)
        nobody = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      str(tmp / "addon-entrypoint")], cwd=own, env=env)
        check("as another user, the program runs as that user",
              "ids 65534 65534 65534" in nobody.stdout, nobody.stdout + nobody.stderr)
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "assemble" and len(sys.argv) == 4:
        status = test_assemble(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "entrypoint":
        status = test_entrypoint(sys.argv[2])
    else:
        sys.exit(__doc__)
    if status == SKIP:
        return SKIP
    for line in failures:
        print(f"FAILED: {line}")
    return 1 if failures or status else 0


if __name__ == "__main__":
    sys.exit(main())
