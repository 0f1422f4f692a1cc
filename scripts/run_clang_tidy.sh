#!/usr/bin/env bash
# Runs clang-tidy (the repository's .clang-tidy) over every project source in the
# debug build's compile database, in parallel, and fails on any finding (.clang-tidy
# makes every warning an error).
#
#   scripts/run_clang_tidy.sh                  # every source (configures build/debug if needed)
#   scripts/run_clang_tidy.sh run/run.cpp      # only the named sources
#
# Environment: BUILD_DIR (default <repo>/build/debug), JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
build="${BUILD_DIR:-$repo/build/debug}"
jobs="${JOBS:-4}"

scripts/install_deps.sh clang-tidy
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset debug >/dev/null
fi

# The project's own sources as the database names them (absolute paths).
folders='main|run|views|engine|utils|tools|bench|tests|fuzz'
if [ $# -gt 0 ]; then
  files=()
  for f in "$@"; do files+=("$(realpath "$f")"); done
else
  mapfile -t files < <(/usr/bin/python3 - "$build/compile_commands.json" "$repo" "$folders" <<'EOF'
import json, re, sys
db, repo, folders = sys.argv[1:]
pattern = re.compile("^" + re.escape(repo) + "/(" + folders + ")/.*\\.cpp$")
names = sorted({e["file"] for e in json.load(open(db)) if pattern.match(e["file"])})
print("\n".join(names))
EOF
)
fi
[ ${#files[@]} -gt 0 ] || { echo "no sources found in $build/compile_commands.json" >&2; exit 1; }

echo "clang-tidy: ${#files[@]} sources, $jobs jobs"
# Headers are checked where the project's sources include them; system headers never.
run-clang-tidy -quiet -p "$build" -j "$jobs" \
  -header-filter="^$repo/(${folders}|models)/" \
  "${files[@]}" >"$build/clang-tidy.log" 2>&1 && status=0 || status=$?
# Keep the findings and their notes; drop the progress lines and the suppressed-count chatter.
grep -v -E '^(clang-tidy|Suppressed|Use -header-filter|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Running clang-tidy|Applying fixes)' \
  "$build/clang-tidy.log" | sed '/^$/d' || true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above (full log: $build/clang-tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: no findings"
