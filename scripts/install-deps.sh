#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian 12 machine (run as root).
# Idempotent: packages already present are left alone, pinned archives are checked and reused.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache clang-format lld
  nodejs npm
  nlohmann-json3-dev libyaml-dev libtomlplusplus-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libpcre2-dev libssl-dev
  libcurl4-openssl-dev libboost1.74-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine sqlite3 strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own Node.js may come from outside Debian; keep it when node and npm already answer.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$here/fetch-deps.sh"

# Node tooling of the tests, each folder pinned by its lock file: the reference tokenizers for the token-count
# oracle test and the tokenizer benchmark, the JSON Schema validator and MCP SDK client of the end-to-end checks, and
# the workspace's S3 test server (s3rver behind a front that checks signatures with the AWS SDK's signer), the MCP
# conformance suite with the Node 22 it needs, the official MCP client whose schema portability check runs on that Node too,
# the Codex CLI that hosts the installed hooks in their end-to-end check, and the YAML library the refresh benchmark
# loads a ledger with beside kiv.
for node_tools in "$here/../tests/tokenizer" "$here/../tests/e2e" "$here/../tests/workspace_s3" \
                  "$here/../tests/mcp_conformance" "$here/../tests/mcp_schema_portability" "$here/../tests/codex_host" \
                  "$here/../bench/yaml_baseline"; do
  if ! cmp -s "$node_tools/package-lock.json" "$node_tools/node_modules/.kiv-installed-lock" 2>/dev/null; then
    (cd "$node_tools" && npm ci --no-audit --no-fund --silent)
    cp "$node_tools/package-lock.json" "$node_tools/node_modules/.kiv-installed-lock"
  fi
done
