#!/bin/sh
# Makes the shipped themes available as ./templates/<name> in the working
# folder (without hiding themes the household added there), then runs Solvik.
# A link left dangling by an older image is pointed at the shipped theme again.
set -eu
themes=${SOLVIK_THEMES:-/usr/share/solvik/templates}
mkdir -p templates
for theme in "$themes"/*/; do
  [ -d "$theme" ] || continue
  theme=${theme%/}
  name=$(basename "$theme")
  if [ -L "templates/$name" ] && [ ! -e "templates/$name" ]; then
    ln -sfn "$theme" "templates/$name"
  elif [ ! -e "templates/$name" ]; then
    ln -s "$theme" "templates/$name"
  fi
done
exec "${SOLVIK_BINARY:-/usr/local/bin/solvik}"
