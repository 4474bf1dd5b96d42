#!/bin/sh
# The add-on's entry point, started by tini as root in /data. The Supervisor
# makes /data (the add-on's own folder, kept in its backups) owned by root;
# Solvik runs as the service user 10001. So this gives the folder and what is
# in it to that user, links included as links (never what they point to:
# the shipped themes stay root's), and then runs the container image's entry
# point (solvik-entrypoint: the theme links, then Solvik) as that user, with
# its supplementary groups, capabilities and any way back to root dropped.
#
# SOLVIK_ENTRYPOINT names the program run next (tests point it elsewhere).
set -eu
next=${SOLVIK_ENTRYPOINT:-/usr/local/bin/solvik-entrypoint}
uid=10001
gid=10001
if [ "$(id -u)" != 0 ]; then
  # Started as some user already (a test, a hand-made run): nothing to give away.
  exec "$next"
fi
if ! chown -R -h "$uid:$gid" . ; then
  echo "solvik: cannot give $(pwd) to uid $uid" >&2
  exit 1
fi
exec setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all \
  --no-new-privs -- "$next"
