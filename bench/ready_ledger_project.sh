# Sourced by the command benchmarks. ready_ledger_project KIV DIR writes a ledger
# of 1,000 ready work items (W-00000 to W-00999) and its manifest into DIR and
# brings DIR under care with KIV's init.
ready_ledger_project() {
  local kiv="$1" project="$2"
  awk 'BEGIN {
    print "work_items:"
    for (i = 0; i < 1000; i++)
      printf "  W-%05d: {title: Item %d, status: ready, summary: Item %d of the ledger, acceptance: [It works], next_action: Do item %d}\n", i, i, i, i
  }' >"$project/work.yaml"
  printf '[project]\nname = "bench"\n\n[[sources]]\ndomain = "ledger"\nrole = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n' \
    >"$project/m.toml"
  "$kiv" --project "$project" init --manifest m.toml --accept >/dev/null
}
