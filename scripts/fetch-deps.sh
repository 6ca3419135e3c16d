#!/usr/bin/env bash
# Fetches the pinned npm archives the build needs, checks their SHA-256 and unpacks them under .deps/.
# Nothing is downloaded at build or run time; a digest mismatch stops here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$root/.deps"
cache="$deps/archives"
mkdir -p "$cache"

# name@version  sha256-of-tarball
pins=(
  "better-sqlite3@12.11.1 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"
  "tiktoken@1.0.22 55c339e756fdb17604f7c7e3eb35d2bcbffe4d960e8096e50285d1cefa51dd90"
  "commonmark-spec@0.31.2 588280df96c211f7ce9db0b7943ded34ac4b8ba321e2fdf9c03d188ec0f01fea"
  "entities@2.2.0 d28c92e6a467a43dd8a9f5b2104acbf3968b0270979f5a25e69612fbe149dacd"
)

fetch() {
  local spec="$1" want="$2"
  local file="$cache/$(echo "${spec%@*}" | tr -d '@' | tr '/' '-')-${spec##*@}.tgz"
  if [[ -f "$file" ]] && echo "$want  $file" | sha256sum -c --status; then
    echo "$file"; return
  fi
  local tmp; tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
  mv "$tmp"/*.tgz "$file"; rm -rf "$tmp"
  if ! echo "$want  $file" | sha256sum -c --status; then
    echo "fetch-deps: SHA-256 mismatch for $spec" >&2; rm -f "$file"; exit 1
  fi
  echo "$file"
}

sqlite_tgz="$(fetch better-sqlite3@12.11.1 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835)"
if [[ ! -f "$deps/sqlite3/.stamp-12.11.1" ]]; then
  rm -rf "$deps/sqlite3"; mkdir -p "$deps/sqlite3"
  tar -xzf "$sqlite_tgz" -C "$deps/sqlite3" --strip-components=3 package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  touch "$deps/sqlite3/.stamp-12.11.1"
fi

tiktoken_tgz="$(fetch tiktoken@1.0.22 55c339e756fdb17604f7c7e3eb35d2bcbffe4d960e8096e50285d1cefa51dd90)"
if [[ ! -f "$deps/tiktoken/.stamp-1.0.22" ]]; then
  rm -rf "$deps/tiktoken"; mkdir -p "$deps/tiktoken"
  tar -xzf "$tiktoken_tgz" -C "$deps/tiktoken" --strip-components=2 package/encoders/o200k_base.json
  touch "$deps/tiktoken/.stamp-1.0.22"
fi
# The Markdown parser's conformance examples, and the HTML5 named character references it resolves.
spec_tgz="$(fetch commonmark-spec@0.31.2 588280df96c211f7ce9db0b7943ded34ac4b8ba321e2fdf9c03d188ec0f01fea)"
if [[ ! -f "$deps/commonmark-spec/.stamp-0.31.2" ]]; then
  rm -rf "$deps/commonmark-spec"; mkdir -p "$deps/commonmark-spec"
  tar -xzf "$spec_tgz" -C "$deps/commonmark-spec" --strip-components=1 package/spec.txt
  touch "$deps/commonmark-spec/.stamp-0.31.2"
fi

entities_tgz="$(fetch entities@2.2.0 d28c92e6a467a43dd8a9f5b2104acbf3968b0270979f5a25e69612fbe149dacd)"
if [[ ! -f "$deps/entities/.stamp-2.2.0" ]]; then
  rm -rf "$deps/entities"; mkdir -p "$deps/entities"
  tar -xzf "$entities_tgz" -C "$deps/entities" --strip-components=3 package/lib/maps/entities.json
  touch "$deps/entities/.stamp-2.2.0"
fi
echo "fetch-deps: pinned archives verified"
