# Sourced by the status benchmarks. graph_fixture KIV DIR ITEMS writes ITEMS work
# items (W-00000 ...) into YAML ledgers of at most 10,000 items each, every one
# supporting a goal of the primary ledger, and brings DIR under care with KIV's
# init:
#
# - the odd items are `ready`, each depending on two items before it (W-(i-1)
#   and W-(i-5), where they exist); the even ones are `completed` (i % 4 = 0) or
#   `planned` (i % 4 = 2), so half the ready items can start and half wait on
#   planned work;
# - ten goals (G-0 ... G-9) in the primary ledger, item i supporting G-(i % 10);
# - a session "small", active on W-00001 with its claim and 10 checkpoints, so
#   that the views hold current work and a session view has something to show.
#
# It leaves the session's id in DIR/.bench/small.
graph_fixture() {
  local kiv="$1" project="$2" items="$3"
  local files=$(((items + 9999) / 10000)) f manifest='[project]\nname = "bench"\n'
  mkdir -p "$project/.bench"
  for ((f = 0; f < files; f++)); do
    awk -v f="$f" -v n="$items" 'BEGIN {
      if (f == 0) {
        print "goals:"
        for (g = 0; g < 10; g++)
          printf "  G-%d: {title: Goal %d of the hall, status: active, summary: Paint wall %d of the hall}\n", g, g, g
      }
      print "work_items:"
      for (i = f * 10000; i < n && i < (f + 1) * 10000; i++) {
        status = i % 2 ? "ready" : i % 4 ? "planned" : "completed"
        printf "  W-%05d: {title: Item %d of the ledger, status: %s, summary: Paint panel %d of the hall, acceptance: [It works], next_action: Do item %d, goals: [G-%d]", i, i, status, i, i, i % 10
        if (i % 2) {
          printf ", depends_on: [W-%05d", i - 1
          if (i >= 5) printf ", W-%05d", i - 5
          printf "]"
        }
        print "}"
      }
    }' >"$project/work$f.yaml"
    manifest="$manifest\n[[sources]]\ndomain = \"ledger\"\nrole = \"$([ "$f" = 0 ] && echo primary || echo supporting)\"\npath = \"work$f.yaml\"\nadapter = \"yaml-ledger-v1\"\n"
  done
  printf "$manifest" >"$project/m.toml"
  "$kiv" --project "$project" init --manifest m.toml --accept >/dev/null

  local db="$project/.kiv/state.db" hash session i
  hash="$(printf 'a%.0s' {1..64})"
  revision() { sqlite3 "$db" 'SELECT project_revision FROM projects'; }
  session="$("$kiv" --project "$project" --json session start --agent a --provider p --model m --work W-00001 \
    --claim --expected-revision "$(revision)" | awk -F'"' '/"session": \{/ { s = 1 } s && /"id":/ { print $4; exit }')"
  for i in 1 2 3 4 5 6 7 8 9 10; do
    "$kiv" --project "$project" session checkpoint --session "$session" --context-hash "$hash" \
      --digest "Read the plan and wrote step $i of the parser" --next-action "Write step $((i + 1))" \
      --expected-project-revision "$(revision)" >/dev/null
  done
  echo "$session" >"$project/.bench/small"
  unset -f revision
}
