#!/bin/sh
# Makes the shipped themes available as ./templates/<name> in the working
# folder (without hiding themes the household added there), then runs Solvik.
set -eu
themes=${SOLVIK_THEMES:-/usr/share/solvik/templates}
mkdir -p templates
for theme in "$themes"/*/; do
  name=$(basename "$theme")
  if [ ! -e "templates/$name" ]; then
    ln -s "$theme" "templates/$name"
  fi
done
exec "${SOLVIK_BINARY:-/usr/local/bin/solvik}"
