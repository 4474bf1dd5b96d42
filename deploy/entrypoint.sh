#!/bin/sh
# The image's entry point: checks that the working folder (/data) is the
# running user's to write, makes the shipped themes available as
# ./templates/<name> there (without hiding themes the household added), then
# runs Solvik. A link left dangling by an older image is pointed at the shipped
# theme again.
#
# The settings, the cache and the theme links are written into the working
# folder, so a folder that this user may not write ends the container at once
# with one line that says how to fix it, instead of failing half way.
set -eu
themes=${SOLVIK_THEMES:-/usr/share/solvik/templates}
here=$(pwd)
if [ ! -w . ] || [ ! -x . ]; then
  uid=$(id -u)
  echo "solvik: $here is not writable by uid $uid: give the folder to that user on the host (chown -R $uid <the folder mounted at $here>), or run the container as the folder's owner (docker run --user, or user: in compose.yaml)" >&2
  exit 1
fi
if [ ! -d templates ] && ! mkdir templates 2>/dev/null; then
  echo "solvik: cannot make $here/templates: give $here and what is in it to uid $(id -u)" >&2
  exit 1
fi
for theme in "$themes"/*/; do
  [ -d "$theme" ] || continue
  theme=${theme%/}
  name=$(basename "$theme")
  # A theme of that name is there already (the household's own, or a link
  # that works): it stays.
  [ -e "templates/$name" ] && continue
  ln -sfn "$theme" "templates/$name" 2>/dev/null || {
    echo "solvik: cannot link the theme $name into $here/templates: give $here/templates to uid $(id -u)" >&2
    exit 1
  }
done
exec "${SOLVIK_BINARY:-/usr/local/bin/solvik}"
