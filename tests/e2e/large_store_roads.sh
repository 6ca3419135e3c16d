#!/usr/bin/env bash
# The runtime and source roads that read or copy a whole store, run on a store
# grown by SQL past SIZE_MIB: backup, check, restore-preview, restore --offline,
# binding, relocate (preview and accept) and configure must all succeed; the
# restored store, in WAL mode, must take a write as its first command and back
# up and preview again (the restore's rollback copy, as large as the store,
# stays beside it); and no command may leave anything in the temporary folder.
# With MEASURE=1 each road's wall time and peak RSS (/usr/bin/time -v) are printed.
# Needs sqlite3. Usage: tests/e2e/large_store_roads.sh KIV_BINARY [SIZE_MIB]
set -euo pipefail
kiv="$1"
size_mib="${2:-300}"
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project" "$work/tmp"
export TMPDIR="$work/tmp"
printf 'work_items:\n  W-1: {title: One, status: ready, acceptance: [Works], next_action: Do it}\n' >"$project/work.yaml"
printf '[project]\nname = "large"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n' \
  >"$project/m.toml"
"$kiv" --project "$project" init --manifest m.toml --accept >/dev/null
# History appended straight into the store in one transaction: notes of about 4 KiB, SIZE_MIB of them.
rows=$((size_mib * 1048576 / 4200 + 1))
sqlite3 "$project/.kiv/state.db" "
  PRAGMA synchronous=OFF;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  INSERT INTO events(id, project_id, event_type, importance, summary, payload_json, project_revision, created_at)
  SELECT printf('01PAD%021d', i), (SELECT id FROM projects), 'agent.note', 'normal', 'pad',
         json_object('pad', hex(randomblob(2000))), (SELECT project_revision FROM projects), 0 FROM n;
  PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
bytes=$(stat -c %s "$project/.kiv/state.db")
[ "$bytes" -gt $((size_mib * 1048576)) ] || { echo "store of $bytes bytes is below $size_mib MiB" >&2; exit 1; }
echo "store: $((bytes / 1048576)) MiB"

road() { # NAME COMMAND...: runs the command (its output kept in $work/out); a failure fails the test
  local name="$1"
  shift
  if [ "${MEASURE:-0}" = 1 ]; then
    /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
      echo "$name failed:" >&2
      cat "$work/err" "$work/out" >&2
      exit 1
    }
    awk -v name="$name" -F': ' '/Elapsed \(wall clock\)/ { wall = $2 } /Maximum resident set size/ { rss = $2 }
      END { printf "%-26s %10s %8.1f MB\n", name, wall, rss / 1024 }' "$work/time"
  else
    "$@" >"$work/out" 2>"$work/err" || {
      echo "$name failed:" >&2
      cat "$work/err" "$work/out" >&2
      exit 1
    }
  fi
}
# The member at the JSON path of the last output.
member() { sqlite3 :memory: "SELECT json_extract(readfile('$work/out'), '$1')"; }

road "runtime backup" "$kiv" --project "$project" runtime backup --output "$work/bk"
road "runtime check" "$kiv" --project "$project" runtime check --backup "$work/bk"
road "runtime restore-preview" "$kiv" --project "$project" --json runtime restore-preview --backup "$work/bk"
preview="$(member '$.fingerprint')"
[ -n "$preview" ] || { echo "restore-preview gave no fingerprint" >&2; cat "$work/out" >&2; exit 1; }
road "runtime restore --offline" "$kiv" --project "$project" runtime restore --backup "$work/bk" \
  --expected-preview "$preview" --offline
revision="$(member '$.project_revision')"
mode="$(sqlite3 "$project/.kiv/state.db" 'PRAGMA journal_mode')"
[ "$mode" = wal ] || { echo "the restored store is in journal mode $mode, not wal" >&2; exit 1; }
road "a write first after the restore" "$kiv" --project "$project" event append --type agent.note \
  --summary "After the restore" --expected-revision "$revision"
road "status after the restore" "$kiv" --project "$project" --json status
road "runtime backup after the restore" "$kiv" --project "$project" runtime backup --output "$work/bk2"
rm -rf "$work/bk2"  # a store-sized copy the rest does not read
road "runtime restore-preview again" "$kiv" --project "$project" --json runtime restore-preview --backup "$work/bk"
road "runtime binding" "$kiv" --project "$project" --json runtime binding
road "source list" "$kiv" --project "$project" --json source list
source_id="$(member '$.sources[0].id')"
[ -n "$source_id" ] || { echo "no source listed" >&2; cat "$work/out" >&2; exit 1; }
(cd "$project" && mv work.yaml w2.yaml)
road "source relocate (preview)" "$kiv" --project "$project" --json source relocate --source "$source_id" --to w2.yaml
relocation="$(member '$.preview.fingerprint')"
[ -n "$relocation" ] || { echo "relocate gave no fingerprint" >&2; cat "$work/out" >&2; exit 1; }
road "source relocate (accept)" "$kiv" --project "$project" source relocate --source "$source_id" --to w2.yaml \
  --expected-preview "$relocation" --accept
printf '[project]\nname = "large"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "w2.yaml"\nadapter = "yaml-ledger-v1"\n' \
  >"$project/m2.toml"
road "source configure" "$kiv" --project "$project" --json source configure --manifest m2.toml
left="$(ls -A "$work/tmp")"
[ -z "$left" ] || { echo "left in the temporary folder: $left" >&2; exit 1; }
echo "all roads succeeded"
