#!/usr/bin/env bash
# Peak resident memory of solvik under hostile chunked request bodies, each
# sent to a fresh solvik (first-run mode, nothing else running in it), up to
# 256 MiB per attack or until solvik closes the connection:
#   trailer lines    "0\r\n" and then 1 KiB trailer fields without end
#   chunk extension  one chunk-size line "1;x=" followed by an endless value
#   leading zeros    one chunk-size line of zeros without end
#   20 x 5 MiB       twenty requests, one after another, of 5 MiB of trailers
#                    each; also the resident size once they are done
#   65,534-byte field  one trailer field of that size: answered, or the end
#                    of the process
# A run stops early when solvik's resident size passes LIMIT_MIB (2048): the
# table then says "over". Prints one row per attack: MiB sent, what solvik
# answered, its peak (VmHWM) and, last, whether it still serves.
#
#   bench/hostile_body_memory.sh [solvik binary]   (default: build/solvik)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
solvik=$(realpath "${1:-$root/build/solvik}")
[[ -x $solvik ]] || { echo "hostile_body_memory.sh: no $solvik" >&2; exit 1; }
limit_mib=${LIMIT_MIB:-2048}

bench_name=bench/hostile_body_memory.sh
source "$root/bench/common.sh"
ln -s "$root/templates" "$work/templates"

python3 - "$solvik" "$work" "$limit_mib" <<'PY'
import os, socket, subprocess, sys, time

solvik, work, limit_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
MIB = 1 << 20
CAP = 256 * MIB

def status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def start():
    port = free_port()
    env = dict(os.environ, PORT=str(port))
    p = subprocess.Popen([solvik], cwd=work, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    raise SystemExit("solvik did not listen")

HEAD = b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"

def attack(p, port, first, block, total=CAP):
    """Sends `first`, then `block` again and again up to `total` bytes in all.
    Returns (MiB sent, answer status line or what happened, over limit)."""
    s = socket.create_connection(("127.0.0.1", port))
    sent = 0
    over = False
    try:
        s.sendall(first)
        sent = len(first)
        while sent < total:
            s.sendall(block)
            sent += len(block)
            if status(p.pid, "VmRSS") > limit_mib:
                over = True
                break
    except OSError:
        pass
    answer = "no answer"
    s.settimeout(5)
    try:
        data = s.recv(200)
        if data:
            answer = data.split(b"\r\n", 1)[0].decode()
    except OSError as e:
        answer = "no answer (" + type(e).__name__ + ")"
    s.close()
    time.sleep(0.2)
    if p.poll() is not None:
        answer += f"; solvik ended with status {p.returncode}"
    return sent / MIB, answer, over

def still_serves(port):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.settimeout(5)
        return s.recv(100).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

field = b"X: " + b"a" * 1019 + b"\r\n"  # 1 KiB a field
attacks = [
    ("trailer lines", lambda p, port: attack(p, port, HEAD + b"0\r\n", field * 64)),
    ("chunk extension", lambda p, port: attack(p, port, HEAD + b"1;x=", b"a" * MIB)),
    ("leading zeros", lambda p, port: attack(p, port, HEAD, b"0" * MIB)),
    ("65,534-byte field",
     lambda p, port: attack(p, port, HEAD + b"0\r\nX: " + b"a" * 65534 + b"\r\n\r\n", b"", 0)),
]

def twenty(p, port):
    sent = 0.0
    answers = set()
    over = False
    for _ in range(20):
        mib, answer, o = attack(p, port, HEAD + b"0\r\n", field * 64, 5 * MIB)
        sent += mib
        answers.add(answer)
        over = over or o
    return sent, " / ".join(sorted(answers)), over

attacks.insert(3, ("20 x 5 MiB", twenty))

print(f"{'attack':<18} {'sent':>9}  {'peak':>10}  {'after':>10}  serves  answer")
for name, run in attacks:
    p, port = start()
    sent, answer, over = run(p, port)
    peak = status(p.pid, "VmHWM")
    after = status(p.pid, "VmRSS")
    serves = still_serves(port) if p.poll() is None else False
    peak_text = f"over {limit_mib}" if over else f"{peak:.1f}" if p.poll() is None else "ended"
    print(f"{name:<18} {sent:>5.1f} MiB  {peak_text:>6} MiB  {after:>6.1f} MiB  {'yes' if serves else 'no':<6}  {answer}")
    if p.poll() is None:
        p.kill()
    p.wait()
PY
