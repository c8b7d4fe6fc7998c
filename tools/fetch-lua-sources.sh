#!/usr/bin/env bash
# Download the upstream Lua and LuaJIT tarballs from Debian's source packages.
#
# apt runs with a private state under $BUILD_DIR/apt so that the machine's own
# apt configuration is neither read for sources nor changed.  The archive
# address is taken from the machine's apt configuration; no host name is
# written into any file of the project.  apt checks every tarball against the
# signed index.
#
# Usage: tools/fetch-lua-sources.sh [DEST]   (default: build/lua-sources)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$here/build/lua-sources}
state=$here/build/apt
mkdir -p "$dest" "$state/sources" "$state/lists/partial" "$state/cache/archives/partial"

uri=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 2>/dev/null \
      | awk '$2 !~ /-(security|updates|backports)$/ {print $1; exit}')
if [ -z "$uri" ]; then
    # A machine whose lists were never fetched: fall back to the configured sources.
    uri=$(grep -rhoE '^(URIs:|deb(-src)?) +[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
          | grep -v security | awk '{print $2; exit}')
fi
[ -n "$uri" ] || { echo "fetch-lua-sources: no Debian archive in the apt configuration" >&2; exit 1; }

cat > "$state/sources/ketro.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC

apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$state/sources"
          -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache"
          -o APT::Sandbox::User=root -o Debug::NoLocking=1)

apt-get "${apt_opts[@]}" -qq update
cd "$dest"
apt-get "${apt_opts[@]}" -qq source --download-only --tar-only \
    lua5.5 lua5.4 lua5.3 lua5.2 lua5.1 luajit/sid

echo "Lua sources in $dest:"
ls -1 "$dest" | grep -E '\.orig\.tar' | sed 's/^/  /'
