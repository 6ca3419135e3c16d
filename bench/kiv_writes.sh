#!/usr/bin/env bash
# The reviewed writers beside one refresh of the same ledger: the preview and
# the accept of a one-field `work edit`, `host save`, `work create` (a new
# draft) and `batch change`, each on the work ledger fixture
# (bench/work_ledger_fixture.sh) as its init and first status left it, beside
# the first `status --json` after a one-field edit of that ledger (the fixture's
# one_field_edit, as bench/kiv_refresh.sh times it). Each ratio to the refresh
# is printed with its goal: a preview no more than one refresh, an accept no
# more than one and a half. Every timed run starts from the same copy of the
# project (hyperfine --prepare), so every accept writes.
#
# Beside each accept, one more run of it under strace: the bytes it writes
# (every write, pwrite64 and writev, the store's log and file included) beside
# the ledger's size (goal: no more than 6x), and the item rows it rewrites (a
# row whose payload, provenance, source revision or update time changed)
# beside the rows it changes (goal: those alone; a one-field edit changes one,
# a new draft adds one).
#
# With KIV_BASELINE naming another build's kiv (a build before a change), each
# writer's preview is run with both on the baseline's copy of the project and
# compared byte for byte, and the baseline's figures are printed beside, each
# build timed on the copy it made itself (init and first status), so that each
# finds the store in its own form.
#
# Needs hyperfine, sqlite3 and strace.
# Usage: [KIV_BASELINE=OTHER/kiv] bench/kiv_writes.sh [BUILD_DIR] [RUNS] [ITEMS...]
#        (default RUNS: 5, ITEMS: 1000 10000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-5}"
shift 2 || true
sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000)
kiv="$build/apps/kiv/kiv"
baseline="${KIV_BASELINE:-}"
for tool in hyperfine sqlite3 strace; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
scratch="${SCRATCH:-$(mktemp -d /tmp/kiv-writes.XXXXXX)}"
mkdir -p "$scratch" && scratch="$(realpath "$scratch")"
[ "${KIV_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$scratch"' EXIT
. "$root/bench/work_ledger_fixture.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
hyper_json="$scratch/hyperfine.json"
median_ms() { awk -F': ' '/"median":/ { gsub(/,/, "", $2); printf "%.1f", $2 * 1000; exit }' "$hyper_json"; }

# The project as the writers find it, restored before every timed run: restore DIR [TAR].
restore="$scratch/restore"
cat >"$restore" <<'EOF'
#!/bin/sh
rm -rf "$1" && tar -C "$(dirname "$1")" -xf "${2:-$1.tar}"
EOF
chmod +x "$restore"

# The command line of a writer's preview (accept: its accept) in the project, one per line.
writer_args() {
  local writer="$1" mode="$2" fingerprint="${3:-}"
  local accept=()
  [ "$mode" = accept ] && accept=(--accept --expected-preview "$fingerprint")
  case "$writer" in
    "work edit")
      printf '%s\n' work edit W-00001 --request-key e1 --actor bench --reason r --next-action Blue \
        --expected-revision "$revision" "${accept[@]}"
      [ "$mode" = accept ] && printf '%s\n' --source-fingerprint "$ledger_fingerprint"
      ;;
    "host save")
      if [ "$mode" = accept ]; then
        printf '%s\n' host save --input host.json --expected-revision "$revision" --expected-preview "$fingerprint"
      else
        printf '%s\n' host preview --input host.json
      fi
      ;;
    "work create")
      printf '%s\n' work create --title Hang-the-new-panel --request-key c1 --expected-revision "$revision" \
        "${accept[@]}"
      ;;
    "batch change")
      printf '%s\n' batch change --input batch.json --expected-revision "$revision" "${accept[@]}"
      ;;
  esac
}
run_writer() {
  local binary="$1" writer="$2" mode="$3" fingerprint="${4:-}" args=()
  mapfile -t args < <(writer_args "$writer" "$mode" "$fingerprint")
  "$binary" --project "$project" --json "${args[@]}"
}
# The timed command line (hyperfine -N splits it at blanks, so no argument may hold one).
command_line() {
  local binary="$1" writer="$2" mode="$3" fingerprint="${4:-}" args=()
  mapfile -t args < <(writer_args "$writer" "$mode" "$fingerprint")
  local arg line="$binary --project $project --json"
  for arg in "${args[@]}"; do line+=" ${arg// /_}"; done
  echo "$line"
}
# The item rows as they stand, one line each, to tell which a write rewrote.
item_rows() {
  sqlite3 "$project/.kiv/state.db" \
    "SELECT external_key,payload_json,source_ref_json,source_revision,updated_at FROM work_items ORDER BY external_key"
}
# One accept of the writer under strace: "BYTES ROWS_REWRITTEN ROWS_NOW", from the restored project.
traced_accept() {
  local writer="$1" fingerprint="$2" args=() trace="$scratch/strace.txt"
  "$restore" "$project"
  item_rows >"$scratch/rows.before"
  mapfile -t args < <(writer_args "$writer" accept "$fingerprint")
  strace -f -qq -e trace=write,pwrite64,writev -o "$trace" "$kiv" --project "$project" --json "${args[@]}" \
    >"$scratch/traced.json"
  item_rows >"$scratch/rows.after"
  local bytes rewritten
  bytes="$(grep -oE '\) = [0-9]+$' "$trace" | awk '{ s += $3 } END { print s + 0 }')"
  rewritten="$(diff "$scratch/rows.before" "$scratch/rows.after" | grep -c '^>' || true)"
  echo "$bytes $rewritten $(wc -l <"$scratch/rows.after")"
}
# The fingerprint a preview answer (in the file named) gives to repeat.
fingerprint_of() {
  sqlite3 :memory: "SELECT coalesce(json_extract(readfile('$1'), '\$.preview_fingerprint'),
    json_extract(readfile('$1'), '\$.preview.fingerprint'))"
}

writers=("work edit" "host save" "work create" "batch change")
rows=()
# The project as `binary` (init and first status) leaves it, kept as TAR; the request files in it.
make_project() {
  local binary="$1" tar="$2"
  rm -rf "$project"
  work_ledger_fixture "$project" "$items"
  "$binary" --project "$project" init --manifest m.toml --accept >/dev/null
  "$binary" --project "$project" --json status >/dev/null
  local db="$project/.kiv/state.db" source_id
  revision="$(sqlite3 "$db" 'SELECT project_revision FROM projects')"
  source_id="$(sqlite3 "$db" "SELECT id FROM sources WHERE locator LIKE '%/work0.yaml'")"
  ledger_fingerprint="$(sqlite3 "$db" "SELECT fingerprint FROM sources WHERE locator LIKE '%/work0.yaml'")"
  cat >"$project/host.json" <<EOF
{"version": 1, "request_key": "h1", "actor": {"host": "editor", "subject": "bench", "origin": "delegated_agent"},
 "reason": "r", "change": {"operation": "fields", "kind": "work_item", "target": "W-00001",
 "source_fingerprint": "$ledger_fingerprint", "fields": {"next_action": "Blue"}}}
EOF
  cat >"$project/batch.json" <<EOF
{"version": 1, "request_key": "b1", "actor": {"host": "kiv-cli", "subject": "bench", "origin": "ai_accepted"},
 "reason": "r", "change": {"kind": "ledger", "source_id": "$source_id", "source_fingerprint": "$ledger_fingerprint",
 "operations": [{"operation": "fields", "target": "W-00001", "fields": {"next_action": "Blue"}}]}}
EOF
  tar -C "$scratch" -cf "$tar" "p$items"
}
# The fingerprint of the writer's preview (`mode` preview) that `binary` gives on its own copy.
own_fingerprint() {
  local binary="$1" writer="$2"
  "$restore" "$project" "${copy[$binary]}"
  run_writer "$binary" "$writer" preview >"$scratch/own_preview.json"
  fingerprint_of "$scratch/own_preview.json"
}

for items in "${sizes[@]}"; do
  project="$scratch/p$items"
  ledger="$project/work0.yaml"
  binaries=("$kiv")
  [ -n "$baseline" ] && binaries+=("$baseline")
  declare -A copy=()
  # This build's last, so that the revision and fingerprint the requests name are its own (the
  # baseline's copy, made by the same commands, has the same).
  n=0
  for binary in $([ -n "$baseline" ] && echo "$baseline") "$kiv"; do
    copy[$binary]="$scratch/p$items.$((n++)).tar"
    make_project "$binary" "${copy[$binary]}"
  done
  cp "${copy[$kiv]}" "$project.tar"
  "$restore" "$project"
  printf '\n== %s items (%s, %.1f MB)\n' "$items" "${ledger##*/}" "$(ratio "$(stat -c %s "$ledger")" 1000000)"

  declare -A refresh=()
  for binary in "${binaries[@]}"; do
    "$restore" "$project" "${copy[$binary]}"
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$hyper_json" \
      --prepare "bash $root/bench/work_ledger_fixture.sh --one-field-edit $ledger" \
      "$binary --project $project --json status" >/dev/null
    refresh[$binary]="$(median_ms)"
  done
  "$restore" "$project"
  line="| $items | refresh | ${refresh[$kiv]} ms"
  [ -n "$baseline" ] && line="| $items | refresh | ${refresh[$baseline]} ms → ${refresh[$kiv]} ms"
  printf '  one refresh (first status after a one-field edit): %s ms%s\n' "${refresh[$kiv]}" \
    "$([ -n "$baseline" ] && echo " (baseline ${refresh[$baseline]} ms)")"
  rows+=("$line | |")

  for writer in "${writers[@]}"; do
    "$restore" "$project"
    run_writer "$kiv" "$writer" preview >"$scratch/preview.json"
    fingerprint="$(fingerprint_of "$scratch/preview.json")"
    [ -n "$fingerprint" ] || { echo "no preview fingerprint from $writer: $(head -c 300 "$scratch/preview.json")" >&2; exit 1; }
    same=""
    declare -A own=([$kiv]="$fingerprint")
    if [ -n "$baseline" ]; then
      # Both builds on the baseline's copy, which each reads as it is.
      "$restore" "$project" "${copy[$baseline]}"
      run_writer "$baseline" "$writer" preview >"$scratch/baseline_preview.json"
      "$restore" "$project" "${copy[$baseline]}"
      run_writer "$kiv" "$writer" preview >"$scratch/preview_on_baseline.json"
      if cmp -s "$scratch/preview_on_baseline.json" "$scratch/baseline_preview.json"; then same="same"; else same="DIFFERS"; fi
      own[$baseline]="$(fingerprint_of "$scratch/baseline_preview.json")"
    fi
    for mode in preview accept; do
      declare -A took=()
      for binary in "${binaries[@]}"; do
        hyperfine -N --warmup 1 --runs "$runs" --export-json "$hyper_json" \
          --prepare "$restore $project ${copy[$binary]}" \
          "$(command_line "$binary" "$writer" "$mode" "${own[$binary]}")" >/dev/null
        took[$binary]="$(median_ms)"
      done
      goal=1
      [ "$mode" = accept ] && goal=1.5
      now="${took[$kiv]} ms ($(ratio "${took[$kiv]}" "${refresh[$kiv]}")x)"
      before=""
      [ -n "$baseline" ] && before="${took[$baseline]} ms ($(ratio "${took[$baseline]}" "${refresh[$baseline]}")x) → "
      met="$(awk -v a="${took[$kiv]}" -v b="${refresh[$kiv]}" -v g="$goal" 'BEGIN { print (a <= g * b) ? "met" : "MISSED" }')"
      printf '  %s %s: %s%s, goal %sx %s%s\n' "$writer" "$mode" "$before" "$now" "$goal" "$met" \
        "$([ "$mode" = preview ] && [ -n "$same" ] && echo "; preview beside the baseline's: $same")"
      note=""
      [ "$mode" = preview ] && [ -n "$same" ] && note=", preview $same"
      rows+=("| $items | $writer $mode | $before$now | ≤ ${goal}x $met$note |")
    done
    read -r bytes rewritten held < <(traced_accept "$writer" "$fingerprint")
    ledger_bytes="$(stat -c %s "$ledger")"
    changed=1
    bytes_met="$(awk -v a="$bytes" -v b="$ledger_bytes" 'BEGIN { print (a <= 6 * b) ? "met" : "MISSED" }')"
    rows_met="$([ "$rewritten" -le "$changed" ] && echo met || echo MISSED)"
    printf '  %s accept writes: %.1f MB (%sx the ledger), goal 6x %s; item rows rewritten: %s of %s, goal %s %s\n' \
      "$writer" "$(ratio "$bytes" 1000000)" "$(ratio "$bytes" "$ledger_bytes")" "$bytes_met" "$rewritten" "$held" \
      "$changed" "$rows_met"
    rows+=("| $items | $writer accept: bytes written | $(ratio "$bytes" 1000000) MB ($(ratio "$bytes" "$ledger_bytes")x the ledger) | ≤ 6x $bytes_met |")
    rows+=("| $items | $writer accept: item rows rewritten | $rewritten of $held | ≤ $changed $rows_met |")
  done
  "$restore" "$project"
  [ "${KIV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$project" "$project.tar" "${copy[@]}"
done

printf '\n| items | command | median%s (ratio to the refresh) | goal |\n' "$([ -n "$baseline" ] && echo ", baseline → this build")"
echo '|---|---|---|---|'
printf '%s\n' "${rows[@]}"
