#!/usr/bin/env bash
# Builds the Debian package and checks it as a user and an administrator would meet it:
# lintian and appstreamcli find no errors, it installs with apt, the installed ikm-z2i
# converts the sample comic with MozJPEG, its manual page and bash completion are there, and
# removing it leaves nothing of it behind. Run as root on Debian 12 (CI); it installs and
# removes the package "inkmason" on this machine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
fail() { echo "package-check: $*" >&2; exit 1; }

deb="$(bash scripts/package.sh | tail -n1)"
[[ -f "$deb" ]] || fail "no package was built"
echo "package-check: $deb"

# No errors and no warnings; the kept exceptions are overrides with their reasons.
lintian_out="$(lintian --fail-on error,warning "$deb" 2>&1)" || { echo "$lintian_out"; fail "lintian"; }
echo "$lintian_out" | grep -v '^running with root' || true

# The metadata as shipped. --no-net: the screenshot addresses are not fetched here.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
appstreamcli validate --pedantic --no-net "$scratch/root/usr/share/metainfo/"*.metainfo.xml
desktop-file-validate "$scratch/root/usr/share/applications/ikm.desktop"
# The software centre's MIME types are the desktop entry's.
desktop_types="$(sed -n 's/^MimeType=//p' "$scratch/root/usr/share/applications/ikm.desktop" | tr ';' '\n' | sed '/^$/d' | sort)"
meta_types="$(sed -n 's:.*<mediatype>\(.*\)</mediatype>.*:\1:p' "$scratch/root/usr/share/metainfo/"*.metainfo.xml | sort)"
[[ "$desktop_types" == "$meta_types" ]] || fail "MIME types differ: desktop entry [$desktop_types], metainfo [$meta_types]"
for page in "$scratch"/root/usr/share/man/man1/*.1.gz; do
  warnings="$(zcat "$page" | groff -man -ww -z 2>&1)"
  [[ -z "$warnings" ]] || fail "$page: $warnings"
done

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "$deb"
dpkg-query -W inkmason

# The installed programs, away from the build tree: no IKM_TOOLS_DIR, the system's PATH.
out="$scratch/out"
mkdir -p "$out"
env -u IKM_TOOLS_DIR PATH=/usr/local/bin:/usr/bin:/bin \
  /usr/bin/ikm-z2i --mozjpeg -p KV -f CBZ -o "$out" samples/sample-comic
[[ -s "$out/sample-comic.cbz" ]] || fail "the installed ikm-z2i wrote no book"
man -w ikm-z2i
man -w ikm-c2p
MANWIDTH=200 man ikm-z2i 2>/dev/null | grep -q -- '--mozjpeg' || fail "man ikm-z2i lists no --mozjpeg"
offered="$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  COMP_WORDS=(ikm-z2i -p ""); COMP_CWORD=2; COMP_LINE="ikm-z2i -p "; COMP_POINT=${#COMP_LINE}
  _completion_loader ikm-z2i
  $(complete -p ikm-z2i | sed "s/.*-F \([^ ]*\) .*/\1/") ikm-z2i "" -p
  printf "%s\n" "${COMPREPLY[@]}"')"
grep -qx KV <<<"$offered" || fail "completion of 'ikm-z2i -p ' offers no KV: $offered"

files="$(dpkg -L inkmason | while read -r f; do [[ -f "$f" ]] && echo "$f"; done)"
apt-get remove -y -q --purge inkmason
if dpkg -L inkmason >/dev/null 2>&1; then fail "dpkg still knows inkmason"; fi
left=""
while read -r f; do
  [[ -e "$f" ]] && left+="$f "
done <<<"$files"
[[ -z "$left" ]] || fail "left after removal: $left"
[[ ! -e /usr/lib/inkmason ]] || fail "/usr/lib/inkmason is left"
echo "package-check: the package builds, installs, works and removes cleanly"
