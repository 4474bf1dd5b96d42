#!/usr/bin/env python3
"""Checks the Home Assistant add-on repository in this folder against the
add-on format: the keys and values the Supervisor requires of repository.yaml,
solvik/config.yaml, solvik/build.yaml and solvik/translations/en.yaml, the
icon and logo, and that the add-on agrees with Solvik itself (its version, the
port its image listens on). Its Dockerfile must take BUILD_FROM and run the
same two stages as the container image (deploy/Dockerfile): the same packages,
the same build. Reads files only; no network.

    check_addon.py [repository root]
    check_addon.py --assembled FOLDER

The second form checks an add-on repository made by `assemble`: the same
rules, Solvik itself being the source snapshot in FOLDER/solvik/source, which
must hold what the Dockerfile copies and name the add-on's version.

Prints one line per broken rule and exits with status 1 when there is one.
"""

import re
import struct
import sys
from pathlib import Path

try:
    import yaml
except ImportError:
    sys.exit("check_addon.py: Python's yaml module is missing (scripts/setup installs python3-yaml)")

HERE = Path(__file__).resolve().parent
if sys.argv[1:2] == ["--assembled"] and len(sys.argv) == 3:
    # An assembled add-on repository: Solvik's source is inside the add-on.
    ASSEMBLED = True
    REPOSITORY = Path(sys.argv[2]).resolve()
    ADDON = REPOSITORY / "solvik"
    ROOT = ADDON / "source"
else:
    ASSEMBLED = False
    REPOSITORY = HERE
    ROOT = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else HERE.parent.parent
    ADDON = HERE / "solvik"

# The architectures the format knows, and the ones Solvik is built for.
KNOWN_ARCHES = {"armhf", "armv7", "aarch64", "amd64", "i386"}
ARCHES = {"aarch64", "amd64", "armv7"}

# Keys of config.yaml that the format defines (a misspelt key is silently
# ignored by the Supervisor, so it is an error here).
CONFIG_KEYS = {
    "name", "version", "slug", "description", "arch", "machine", "url", "startup", "webui",
    "boot", "ports", "ports_description", "host_network", "host_ipc", "host_dbus", "host_pid",
    "host_uts", "devices", "homeassistant", "hassio_role", "hassio_api", "homeassistant_api",
    "docker_api", "privileged", "full_access", "apparmor", "map", "environment", "audio", "video",
    "gpio", "usb", "uart", "udev", "devicetree", "kernel_modules", "stdin", "legacy", "options",
    "schema", "image", "codenotary", "timeout", "tmpfs", "discovery", "services", "auth_api",
    "ingress", "ingress_port", "ingress_entry", "ingress_stream", "panel_icon", "panel_title",
    "panel_admin", "backup", "backup_pre", "backup_post", "backup_exclude", "advanced", "stage",
    "init", "watchdog", "realtime", "journald", "breaking_versions", "ulimits",
}
BUILD_KEYS = {"build_from", "args", "labels", "codenotary", "squash"}
REPOSITORY_KEYS = {"name", "url", "maintainer"}
TRANSLATION_KEYS = {"configuration", "network"}

problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def where_of(path):
    """A path as the problems name it: inside the add-on repository when it is there."""
    for base in (REPOSITORY, ROOT):
        try:
            return path.relative_to(base)
        except ValueError:
            pass
    return path


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = yaml.safe_load(f)
    except (OSError, yaml.YAMLError) as e:
        problem(where_of(path), f"cannot be read: {e}")
        return None
    if not isinstance(data, dict):
        problem(where_of(path), "is not a mapping of keys")
        return None
    return data


def png_size(path):
    """(width, height) of a PNG file, or None when it is not one."""
    try:
        head = path.read_bytes()[:24]
    except OSError:
        return None
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def solvik_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*solvik\s+VERSION\s+([0-9.]+)", text)
    return match.group(1) if match else None


def image_port():
    """The PORT that the add-on's image sets: its own Dockerfile, else the container image's."""
    for dockerfile in (ADDON / "Dockerfile", ROOT / "deploy" / "Dockerfile"):
        if dockerfile.exists():
            match = re.search(r"^ENV\s+(?:.*\s)?PORT=(\d+)", dockerfile.read_text(encoding="utf-8"), re.M)
            return (int(match.group(1)) if match else None), where_of(dockerfile)
    return None, None


def is_https_url(value):
    return isinstance(value, str) and re.fullmatch(r"https://[^\s/]+(/\S*)?", value) is not None


def check_keys(where, data, known):
    for key in sorted(set(data) - known):
        problem(where, f"unknown key {key!r}")


def instructions(path):
    """The Dockerfile's instructions as (KEYWORD, arguments), continuation
    lines joined and comments dropped; None when it cannot be read."""
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError:
        return None
    result, current = [], ""
    for line in lines:
        if not current and (line.strip() == "" or line.lstrip().startswith("#")):
            continue
        if current and line.lstrip().startswith("#"):
            continue
        if line.rstrip().endswith("\\"):
            current += line.rstrip()[:-1] + " "
            continue
        current += line
        keyword, _, rest = current.strip().partition(" ")
        result.append((keyword.upper(), " ".join(rest.split())))
        current = ""
    return result


def stages(steps):
    """{stage name: [(KEYWORD, arguments)]} of a Dockerfile's FROM ... AS name stages."""
    named, name = {}, None
    for keyword, rest in steps:
        if keyword == "FROM":
            match = re.fullmatch(r"\S+ AS (\S+)", rest, re.I)
            name = match.group(1) if match else rest
            named[name] = []
        elif name is not None:
            named[name].append((keyword, rest))
    return named


def installed_packages(steps):
    """The packages that a stage's RUN steps install with apt-get."""
    packages = set()
    for keyword, rest in steps:
        if keyword != "RUN":
            continue
        for command in rest.split("&&"):
            words = command.split()
            if "apt-get" in words and "install" in words:
                after = words[words.index("install") + 1:]
                packages |= {w for w in after if not w.startswith("-")}
    return packages


def build_command(steps):
    """The RUN step of a stage that builds the program."""
    return next((rest for keyword, rest in steps if keyword == "RUN" and "cmake --build" in rest), None)


def check_dockerfile():
    where = "solvik/Dockerfile"
    ours = instructions(ADDON / "Dockerfile")
    image = instructions(ROOT / "deploy" / "Dockerfile")
    if ours is None:
        problem(where, "is missing")
        return
    if image is None:
        problem("deploy/Dockerfile", "is missing: the add-on builds as the container image does")
        return
    if not ours or ours[0][0] != "ARG" or not re.fullmatch(r"BUILD_FROM(=\S+)?", ours[0][1]):
        problem(where, "does not begin with ARG BUILD_FROM")
    ours_stages, image_stages = stages(ours), stages(image)
    froms = [rest for keyword, rest in ours if keyword == "FROM"]
    wanted = ["${BUILD_FROM} AS build", "${BUILD_FROM} AS runtime"]
    if [f.replace("$BUILD_FROM ", "${BUILD_FROM} ") for f in froms] != wanted:
        problem(where, f"its stages are {froms}, not {wanted}")
    for name in ("build", "runtime"):
        if name not in ours_stages or name not in image_stages:
            continue
        mine, theirs = installed_packages(ours_stages[name]), installed_packages(image_stages[name])
        if mine != theirs:
            problem(where, f"stage {name} installs {sorted(mine)}, deploy/Dockerfile's {sorted(theirs)}")
    if "build" in ours_stages and "build" in image_stages:
        if build_command(ours_stages["build"]) != build_command(image_stages["build"]):
            problem(where, "builds the program otherwise than deploy/Dockerfile")
    entry = [rest for keyword, rest in ours if keyword == "ENTRYPOINT"]
    if not entry or not entry[-1].startswith('["/usr/bin/tini", "--"'):
        problem(where, "does not run tini as PID 1 (config.yaml's init: false)")
    if any(keyword == "USER" for keyword, _ in ours):
        problem(where, "sets a USER: the add-on starts as root, and its entry point drops to the service user")
    # What it copies from its build context must be there: the add-on's own
    # files, and source/, which stands for Solvik's source (put there by
    # assemble; in this repository, the repository itself).
    for keyword, rest in ours:
        if keyword not in ("COPY", "ADD") or rest.startswith("--from="):
            continue
        for src in rest.split()[:-1]:
            if src.startswith("--"):
                continue
            if src.rstrip("/") == "source":
                path = ADDON / "source" if ASSEMBLED else ROOT
            else:
                path = ADDON / src
            if not path.exists():
                problem(where, f"copies {src}, which is not in {where_of(ADDON)}")
    script = ADDON / "entrypoint.sh"
    if not script.exists() or not script.stat().st_mode & 0o111:
        problem("solvik/entrypoint.sh", "is missing or not executable")


def check_assembled(version):
    """The source snapshot of an assembled repository."""
    source = ADDON / "source"
    for needed in ("CMakeLists.txt", "package.json", "package-lock.json", "deploy/Dockerfile",
                   "deploy/entrypoint.sh", "scripts/jobs", "templates/default/base.html"):
        if not (source / needed).exists():
            problem("solvik/source", f"lacks {needed}")
    for unwanted in ("docs", "deploy/home-assistant", ".git", "build", "node_modules",
                     "templates/default/assets/vendor"):
        if (source / unwanted).exists():
            problem("solvik/source", f"holds {unwanted}, which the add-on does not build from")
    try:
        stamp = (source / "SOURCE").read_text(encoding="utf-8")
    except OSError:
        stamp = ""
    if not re.fullmatch(rf"Solvik {re.escape(str(version))}, commit [0-9a-f]{{40}}\n", stamp):
        problem("solvik/source/SOURCE", f"does not name version {version} and a commit: {stamp!r}")


repository = load(REPOSITORY / "repository.yaml")
config = load(ADDON / "config.yaml")
build = load(ADDON / "build.yaml")
translations = load(ADDON / "translations" / "en.yaml")

if repository is not None:
    where = "repository.yaml"
    check_keys(where, repository, REPOSITORY_KEYS)
    if not isinstance(repository.get("name"), str) or not repository["name"].strip():
        problem(where, "needs a name")
    if "url" in repository and not is_https_url(repository["url"]):
        problem(where, f"url {repository['url']!r} is not an https address")

if config is not None:
    where = "solvik/config.yaml"
    check_keys(where, config, CONFIG_KEYS)
    port, port_source = image_port()
    arch = config.get("arch")
    ports = config.get("ports")
    # (what, holds, the value found)
    rules = [
        ("name is a text", isinstance(config.get("name"), str) and config["name"].strip() != ""),
        ("version is a quoted text", isinstance(config.get("version"), str)),
        (f"version is Solvik's own, {solvik_version()}", config.get("version") == solvik_version()),
        ("slug is the add-on's folder name", config.get("slug") == ADDON.name),
        ("slug is URI friendly", isinstance(config.get("slug"), str) and re.fullmatch(r"[a-z0-9_]+", config["slug"]) is not None),
        ("description is a text", isinstance(config.get("description"), str) and config["description"].strip() != ""),
        ("url is an https address", is_https_url(config.get("url"))),
        ("arch is a list of known architectures", isinstance(arch, list) and set(arch) <= KNOWN_ARCHES and len(arch) == len(set(arch))),
        (f"arch is {sorted(ARCHES)}", isinstance(arch, list) and set(arch) == ARCHES),
        ("init is false: the image's tini is PID 1", config.get("init") is False),
        ("ingress is true", config.get("ingress") is True),
        ("ingress_port is a port number", isinstance(config.get("ingress_port"), int) and not isinstance(config.get("ingress_port"), bool) and 0 < config["ingress_port"] < 65536),
        (f"ingress_port is the port the image listens on ({port} in {port_source})", port is not None and config.get("ingress_port") == port),
        ("panel_icon is mdi:leaf", config.get("panel_icon") == "mdi:leaf"),
        ("homeassistant_api is true", config.get("homeassistant_api") is True),
        ("ports is a mapping of 'port/tcp' or 'port/udp'", isinstance(ports, dict) and all(isinstance(k, str) and re.fullmatch(r"\d+/(tcp|udp)", k) for k in ports)),
        ("ports holds Solvik's own port", isinstance(ports, dict) and f"{config.get('ingress_port')}/tcp" in ports),
        ("every direct port is closed by default (null)", isinstance(ports, dict) and all(v is None for v in ports.values())),
    ]
    for what, holds in rules:
        if not holds:
            problem(where, f"breaks the rule: {what}")

    if build is not None:
        where = "solvik/build.yaml"
        check_keys(where, build, BUILD_KEYS)
        base = build.get("build_from")
        if not isinstance(base, dict):
            problem(where, "build_from is not a mapping of architecture to base image")
        else:
            if isinstance(arch, list) and set(base) != set(arch):
                problem(where, f"build_from names {sorted(base)}, config.yaml's arch {sorted(arch)}")
            for name, image in sorted(base.items()):
                if not isinstance(image, str) or re.fullmatch(r"([a-z0-9]+/)?debian:(12|bookworm)(-slim)?", image) is None:
                    problem(where, f"build_from {name}: {image!r} is not a Debian 12 image")

    if translations is not None:
        where = "solvik/translations/en.yaml"
        check_keys(where, translations, TRANSLATION_KEYS)
        network = translations.get("network") or {}
        if not isinstance(network, dict):
            problem(where, "network is not a mapping of ports")
        else:
            declared = {k.lower() for k in ports} if isinstance(ports, dict) else set()
            for key in network:
                if str(key).lower() not in declared:
                    problem(where, f"network describes {key!r}, which config.yaml's ports lacks")
            for key in sorted(declared - {str(k).lower() for k in network}):
                problem(where, f"network does not describe the port {key}")

    changelog = ADDON / "CHANGELOG.md"
    if not changelog.exists() or f"## {config.get('version')}" not in changelog.read_text(encoding="utf-8"):
        problem("solvik/CHANGELOG.md", f"has no section for version {config.get('version')}")

for name, square in (("icon.png", True), ("logo.png", False)):
    size = png_size(ADDON / name)
    if size is None:
        problem(f"solvik/{name}", "is missing or not a PNG image")
    elif square and size[0] != size[1]:
        problem(f"solvik/{name}", f"is {size[0]}x{size[1]}, not square")
    elif not square and not (size[0] > size[1]):
        problem(f"solvik/{name}", f"is {size[0]}x{size[1]}, not wider than high")

if not (ADDON / "DOCS.md").exists():
    problem("solvik/DOCS.md", "is missing")

check_dockerfile()
if ASSEMBLED:
    check_assembled(config.get("version") if config else None)

for line in problems:
    print(line)
sys.exit(1 if problems else 0)
