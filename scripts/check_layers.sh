#!/usr/bin/env bash
# Fails when a source or test file includes a header of a layer above its own.
# Layers, lowest first: shared, options, image|device|sources, packaging|webtoon, pipeline, gui, startup.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

allowed() {  # layer folder -> include prefixes it may use
  case "$1" in
    startup/shared|shared) echo "startup/shared" ;;
    options)   echo "startup/shared options" ;;
    image)     echo "startup/shared options image" ;;
    device)    echo "startup/shared options device" ;;
    sources)   echo "startup/shared options sources" ;;
    packaging) echo "startup/shared options image sources packaging" ;;
    webtoon)   echo "startup/shared options image webtoon" ;;
    pipeline)  echo "startup/shared options image device sources packaging webtoon pipeline" ;;
    gui)       echo "startup/shared options image device sources packaging webtoon pipeline gui" ;;
    startup)   echo "startup/shared options image device sources packaging webtoon pipeline gui startup" ;;
    *)         echo "" ;;
  esac
}

layer_of() {  # file -> its layer folder
  local rel="${1#src/}"
  rel="${rel#tests/}"
  case "$rel" in
    startup/shared/*|shared/*) echo "startup/shared" ;;
    *) echo "${rel%%/*}" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  layer="$(layer_of "$file")"
  prefixes="$(allowed "$layer")"
  [[ -z "$prefixes" ]] && continue
  while IFS= read -r line; do
    inc="${line#*\"}"; inc="${inc%%\"*}"
    [[ "$inc" != */* ]] && continue
    top="${inc%%/*}"
    case "$top" in startup|options|image|device|sources|packaging|webtoon|pipeline|gui) ;; *) continue ;; esac
    ok=0
    for p in $prefixes; do
      if [[ "$inc" == "$p"/* ]]; then ok=1; break; fi
    done
    if ((!ok)); then
      echo "layer check: $file ($layer) includes $inc" >&2
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" || true)
done < <(find src tests -type f \( -name '*.cpp' -o -name '*.h' \) -not -path 'tests/common/*' \
           -not -path 'tests/tools/*' -print0)
if ((status)); then
  echo "layer check: an include climbs a layer" >&2
fi
exit $status
