// Changes handed to the built `kiv` as request files and options: a document
// draft, a related batch, a work edit and a host save previewed, accepted and
// replayed with their receipts, and each command's own road for a request
// file it cannot read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiv_runs.hpp"
#include "source_rows.hpp"

namespace changes_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// One request key, d-1, goes from preview through an interrupted accept, a status and a recovery
// to a repeated accept. Before that, three request files are refused: one lacks members, one holds
// a secret and one is too large.
TEST(KivDocument, ChangePreviewsThenAcceptsANewDraft) {
  StatusProject project;
  // Replaces the manifest so that the project has a second source, the `adr` directory. The
  // draft's path, adr/0001.md, falls inside it.
  write_file(project.root() / ".kiv" / "project.toml",
             "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
             "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n"
             "[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
             "\"markdown-directory-v1\"\n");
  // Gives the new source a directory before any decision exists; the permission change further
  // down needs it too.
  write_file(project.root() / "adr" / ".keep.md", "");
  write_file(project.root() / "draft.json",
             R"({"version":1,"request_key":"d-1","change":{"operation":"create_draft","path":"adr/0001.md",)"
             R"("title":"Use a queue","body":"Why.\n"}})");
  // Both request_key and the change's operation are missing. The report names the nested member,
  // so an empty `change` is refused before the absence of request_key is reported.
  write_file(project.root() / "bad.json", R"({"version":1,"change":{}})");
  const ProcessRun status = kiv({"--project", project.project(), "--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;

  const ProcessRun bad = kiv({"--project", project.project(), "document", "change", "--input", "bad.json"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(
      bad.err,
      "InvalidInput: invalid input: document JSON requires version, request_key and a supported change\n"
      "  Member: /change/operation\n  Expected: a required member\n");
  // A request that holds a secret is screened once, as the file it is: the report names that file and the
  // string in it that holds the secret.
  const std::string secret_request =
      R"({"version":1,"request_key":"d-2","change":{"operation":"create_draft","path":"adr/0002.md",)"
      R"("title":"Keys","body":"password = hunter2x\n"}})";
  write_file(project.root() / "secret.json", secret_request);
  const ProcessRun secret =
      kiv({"--project", project.project(), "--json", "document", "change", "--input", "secret.json"});
  EXPECT_EQ(secret.exit, 1);
  const nlohmann::json report = nlohmann::json::parse(secret.err, nullptr, false);
  EXPECT_EQ(
      report.value("message", ""),
      "rule violation: sensitive content is not accepted; remove secret values or use explicit redacted "
      "placeholders; category=labelled_value")
      << secret.err;
  // find counts from 0 and columns from 1, hence the added 1. The column is that of the opening
  // quote of the body string, not of the word inside it. The line is 1 because the \n in the raw
  // literal is a backslash and an n, so the file has no line break.
  EXPECT_EQ(report["details"]["location"],
            (nlohmann::json{{"column", secret_request.find("\"password") + 1},
                            {"line", 1},
                            {"locator", (project.root() / "secret.json").string()},
                            {"pointer", nullptr}}))
      << secret.err;
  EXPECT_EQ(report["details"].value("rule", ""), "source.public_content") << secret.err;
  // One byte over the cap: 6 * 1048576 is 6291456. Spaces alone are not JSON either, so the
  // message also shows that the size is checked before the text is parsed.
  write_file(project.root() / "big.json", std::string(6291457, ' '));
  const ProcessRun big = kiv({"--project", project.project(), "document", "change", "--input", "big.json"});
  EXPECT_EQ(big.exit, 1);
  EXPECT_EQ(big.err, "InvalidInput: invalid input: source exceeds 6291456 byte read cap\n");
  const ProcessRun text_preview =
      kiv({"--project", project.project(), "document", "change", "--input", "draft.json"});
  ASSERT_EQ(text_preview.exit, 0) << text_preview.err;
  // The command's own line, then what the accept takes (the JSON preview below holds the same).
  EXPECT_TRUE(text_preview.out.starts_with("Document change: \"preview\"\nPreview fingerprint: sha256:"))
      << text_preview.out;

  const ProcessRun preview =
      kiv({"--project", project.project(), "--json", "document", "change", "--input", "draft.json"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(member_line(preview.out, "status"), "\"preview\"");
  // The accept has to hand back this revision together with the fingerprint below; the two tie it
  // to the preview that was seen.
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string needle = "\"fingerprint\": \"";
  const auto at = preview.out.find(needle);
  ASSERT_NE(at, std::string::npos) << preview.out;
  // A fingerprint is 71 characters long: 7 for `sha256:` and 64 for the hexadecimal digest.
  const std::string fingerprint = preview.out.substr(at + needle.size(), 71);
  // Two previews have run by now, and neither may have written the draft.
  EXPECT_FALSE(fs::exists(project.root() / "adr" / "0001.md"));

  // An accept the runtime refuses after recording its receipt prints that outcome and still fails;
  // status reads it, and one recovery finishes it.
  const std::vector<std::string> accept = {
      "--project", project.project(),     "document", "change",
      "--input",   "draft.json",          "--accept", "--expected-preview",
      fingerprint, "--expected-revision", revision};
  // Takes the write permission from owner, group and others but leaves reading and searching, so
  // the program can still look into the directory and fails only when it would create the draft.
  fs::permissions(project.root() / "adr",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const ProcessRun refused = kiv(accept);
  // Put back before any check, since the recovery has to write into this directory.
  fs::permissions(project.root() / "adr", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(refused.exit, 1);
  // Unlike a plain refusal, this run fills both streams: the recorded outcome on standard output
  // and the reason on standard error.
  EXPECT_EQ(refused.out, "Document change: \"pending_recovery\"\n");
  EXPECT_EQ(refused.err, "RuleViolation: rule violation: document directory is read-only\n");
  const ProcessRun pending = kiv({"--project", project.project(), "document", "status", "--key", "d-1"});
  ASSERT_EQ(pending.exit, 0) << pending.err;
  EXPECT_EQ(pending.out, "Document change: \"pending_recovery\"\n");
  // Recovery takes only the key and a revision, not the request file, so what it finishes comes
  // from the receipt that the refused accept left.
  const ProcessRun recovered = kiv({"--project", project.project(), "document", "recover", "--key", "d-1",
                                    "--expected-revision", revision});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "Document change: \"completed\"\n");

  // The same arguments as the refused accept. The request is complete by now, so the run reports
  // that outcome instead of objecting that the draft already exists.
  const ProcessRun accepted = kiv(accept);
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "Document change: \"completed\"\n");
  // The request names no status; a new draft gets `proposed` from the program.
  EXPECT_NE(slurp(project.root() / "adr" / "0001.md").find("status: proposed"), std::string::npos);
  const ProcessRun inspected =
      kiv({"--project", project.project(), "--json", "document", "status", "--key", "d-1"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(member_line(inspected.out, "current_source"), "\"after\"");
}

// Request files read through each command's own road, as a user hands them
// over: a case that reads gets past the reader (whatever the project then
// says), a refused one gets that command's one fixed message.
TEST(KivInput, RequestFilesReadThroughTheirCommandsRoads) {
  // Each row of the table below is written to a file and handed to its command. The rows test the
  // reader alone, so a request that reads may still be refused later, for example because its
  // fingerprint `fp` matches no source.
  StatusProject project;
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  // Has the 26 characters that a source ID needs. It does not have to name a source of this
  // project, because the rows only ask whether the request can be read.
  const std::string ulid = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
  const std::string actor = R"({"host":"kiv-cli","subject":"me","origin":"human"})";
  // The expected messages, one for each command. A row carries the message of its own command,
  // whatever is wrong with its file.
  const std::string creation = "creation JSON requires version, request_key, title and optional source_id";
  const std::string host = "host JSON requires version, request_key, actor, reason and one supported change";
  const std::string organization =
      "organization JSON requires version, request_key, actor, reason, source_id, source_fingerprint, "
      "mapping "
      "and values";
  const std::string batch = "batch JSON requires version, request_key and a supported change";
  const std::string reads;  // the reader took it
  // The actor and the change are passed separately so that a row can distort one while the rest of
  // the request stays valid.
  auto host_with = [&](const std::string& actor_text, const std::string& change) {
    return R"({"version":1,"request_key":"h","actor":)" + actor_text + R"(,"reason":"r","change":)" + change +
           "}";
  };
  // A well-formed change for the rows that are about the actor; with it in place, only the actor
  // can decide whether the request reads.
  const std::string host_fields =
      R"({"operation":"fields","kind":"work_item","target":"A-3","source_fingerprint":"fp","fields":{}})";
  auto batch_with = [&](const std::string& change) {
    return R"({"version":1,"request_key":"b","actor":)" + actor + R"(,"reason":"r","change":)" + change + "}";
  };
  // An empty `id` stands for the well-formed one. Only the row about a short source ID passes its
  // own, and an empty `operation` gives an empty list.
  auto ledger_with = [&](const std::string& operation, const std::string& id = "") {
    return batch_with(R"({"kind":"ledger","source_id":")" + (id.empty() ? ulid : id) +
                      R"(","source_fingerprint":"fp","operations":[)" + operation + "]}");
  };
  // An import whose field value nests to `levels` in all, counting the request as the first.
  auto nested_import = [&](size_t levels) {
    // Five levels surround the value: the request, its change, the operations array, the operation
    // and its fields. So 127 levels need 122 arrays and 128 need 123. `levels` must be at least 5,
    // as the unsigned subtraction would wrap below that.
    const size_t arrays = levels - 5;
    return ledger_with(R"({"operation":1,"external_key":"k","title":"t","duplicate":"fail","fields":{"x":)" +
                       std::string(arrays, '[') + std::string(arrays, ']') + "}}");
  };
  // Eight members without their braces, in an order unlike that of the message. One row closes
  // them as they are, and another adds a ninth member before the closing brace.
  const std::string org_keys = R"("reason":"r","values":{},"mapping":{},"source_fingerprint":"fp",)"
                               R"("source_id":")" +
                               ulid + R"(","actor":)" + actor + R"(,"request_key":"o","version":1)";
  // `command` holds the words before `--input`, and `name` only labels a failure.
  struct Road {
    std::string name;
    std::vector<std::string> command;
    std::string text;
    std::string refused;  // empty: it reads
  };
  // The rows put accepted forms beside close variants that are refused. A creation may be an array
  // of its values in order, yet `fields` given as null is refused. The nested edit's kind may be
  // the number 1 and a ledger operation's tag may be 1, but a host change tagged 0 and a batch
  // kind of 0 are refused. 65537 is one byte over 64 KiB, substr(1) leaves 25 of the 26 characters
  // of a source ID, and nesting reads at 127 levels but not at 128.
  const std::vector<Road> roads = {
      {"creation as an array", {"work", "create"}, R"([1,"k","t"])", reads},
      {"creation fields null",
       {"work", "create"},
       R"({"version":1,"request_key":"k","title":"t","fields":null})",
       creation},
      {"creation over 64 KiB",
       {"work", "create"},
       std::string(65537, ' '),
       "source exceeds 65536 byte read cap"},
      {"host origin as a map",
       {"host", "preview"},
       host_with(R"({"host":"e","subject":"s","origin":{"human":null}})", host_fields),
       reads},
      {"host actor of two", {"host", "preview"}, host_with(R"(["h","s"])", host_fields), host},
      {"host no_change", {"host", "preview"}, host_with(actor, R"({"operation":"no_change"})"), host},
      {"host tag by position",
       {"host", "preview"},
       host_with(actor, R"({"operation":0,"kind":"work_item",)"
                        R"("target":"A-3","source_fingerprint":"fp",)"
                        R"("fields":{}})"),
       host},
      {"host nested edit kind by position",
       {"host", "preview"},
       host_with(actor, R"({"operation":"document","change":{"operation":"edit","source_id":")" + ulid +
                            R"(","source_fingerprint":"fp","edit":{"kind":1,"before":"a","after":"b"}}})"),
       reads},
      {"organization keys in any order", {"organization", "preview"}, "{" + org_keys + "}", reads},
      {"organization as eight values",
       {"organization", "preview"},
       R"([1,"o",)" + actor + R"(,"r",")" + ulid + R"(","fp",{},{}])",
       reads},
      {"organization with a ninth key",
       {"organization", "preview"},
       "{" + org_keys + R"(,"note":"n"})",
       organization},
      {"ledger change as an array",
       {"batch", "change"},
       batch_with(R"(["ledger",")" + ulid + R"(","fp",[]])"),
       reads},
      {"related change as an array", {"batch", "change"}, batch_with(R"(["related",[]])"), reads},
      {"kind by position",
       {"batch", "change"},
       batch_with(R"({"kind":0,"source_id":")" + ulid + R"(","source_fingerprint":"fp","operations":[]})"),
       batch},
      {"a second kind",
       {"batch", "change"},
       batch_with(R"({"kind":"ledger","source_id":")" + ulid +
                  R"(","source_fingerprint":"fp","operations":[],)"
                  R"("kind":"ledger"})"),
       batch},
      {"note in a ledger change",
       {"batch", "change"},
       batch_with(R"({"kind":"ledger","source_id":")" + ulid +
                  R"(","source_fingerprint":"fp","operations":[],"note":"n"})"),
       batch},
      {"a 25-character source id", {"batch", "change"}, ledger_with("", ulid.substr(1)), batch},
      {"nested operation 1 is an import",
       {"batch", "change"},
       ledger_with(R"({"operation":1,"external_key":"k","title":"t","duplicate":"fail"})"),
       reads},
      {"nested operation 3", {"batch", "change"}, ledger_with(R"({"operation":3,"target":"A-1"})"), batch},
      {"127 levels", {"batch", "change"}, nested_import(127), reads},
      {"128 levels", {"batch", "change"}, nested_import(128), batch},
  };
  // Inside `fields` a repeated name is allowed and the later value wins, so `summary` becomes b.
  // This differs from the request's own members, where a second request_key is refused.
  write_file(project.root() / "fields.json",
             R"({"version":1,"request_key":"f","title":"t","fields":{"summary":"a","summary":"b"}})");
  const ProcessRun later = project.run({"--json", "work", "create", "--input", "fields.json"});
  ASSERT_EQ(later.exit, 0) << later.err;
  EXPECT_EQ(nlohmann::json::parse(later.out)["preview"]["plan"]["request"]["fields"],
            nlohmann::json({{"summary", "b"}}))
      << later.out;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Every row overwrites the same file, so the arguments differ only in the command.
    write_file(project.root() / "request.json", road.text);
    std::vector<std::string> argv = road.command;
    argv.insert(argv.end(), {"--input", "request.json"});
    const ProcessRun run = project.run(argv);
    if (road.refused.empty()) {
      // A request that reads may still end with exit 1 for the project's own reasons. What it must
      // not show is exit 2, which the program gives for arguments it cannot take, or either of the
      // reader's complaints.
      EXPECT_NE(run.exit, 2) << run.err;
      EXPECT_EQ(run.err.find("JSON requires"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("read cap"), std::string::npos) << run.err;
    } else {
      // The command's one message, then where a value that is JSON went wrong.
      EXPECT_EQ(run.exit, 1);
      // Compares the first line only, since details may follow it. Without a line break, find
      // returns npos and adding 1 wraps to 0, so the text compared is empty and the check fails as
      // it should.
      EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
                "InvalidInput: invalid input: " + road.refused + "\n");
    }
  }
}

// A related batch and an organization change through the program: preview,
// the exact accept, the replay and the retained status.
TEST(KivBatch, RelatedBatchPreviewsAcceptsAndReportsItsReceipt) {
  // This ledger brings its own `meta` block, because the organization half of the test reads and
  // changes the next action stored there.
  StatusProject project("meta:\n  next_action: Start A\nwork_items:\n  - {id: A, title: A, status: ready}\n");
  write_file(project.root() / ".kiv" / "project.toml",
             "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
             "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n"
             "[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
             "\"markdown-directory-v1\"\n");
  // The sentence under Rationale is the fragment that the batch replaces, so it has to match the
  // `before` text of the request exactly.
  const std::string decision =
      "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n\n"
      "## Rationale\n\nIt is small.\n";
  write_file(project.root() / "adr" / "0001.md", decision);
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  auto sources = source_ids_and_fingerprints(project.root());
  // Checked before the lookups below, because operator[] would quietly add an empty entry for a
  // missing file and the request would then carry empty IDs.
  ASSERT_TRUE(sources.contains("work.yaml") && sources.contains("0001.md"));
  // These names refer to entries of `sources`, not to copies. The map is assigned anew after the
  // batch, so they must not be used from there on.
  const auto& [ledger_id, ledger_fp] = sources["work.yaml"];
  const auto& [doc_id, doc_fp] = sources["0001.md"];
  // One request changes two sources, the title in the ledger and a sentence in the document. Each
  // part carries the ID and fingerprint of its own source, which ties it to the content that was
  // just read.
  write_file(project.root() / "batch.json",
             R"({"version":1,"request_key":"b-1","actor":{"host":"kiv-cli","subject":"me","origin":"human"},)"
             R"("reason":"Tidy","change":{"kind":"related","changes":[)"
             R"({"operation":"ledger","source_id":")" +
                 ledger_id + R"(","source_fingerprint":")" + ledger_fp +
                 R"(","operations":[{"operation":"fields","target":"A","fields":{"title":"A renamed"}}]},)"
                 R"({"operation":"document","source_id":")" +
                 doc_id + R"(","source_fingerprint":")" + doc_fp +
                 R"(","edit":{"kind":"fragment","before":"It is small.","after":"It is smaller."}}]}})");
  write_file(project.root() / "bad.json", R"({"version":1,"request_key":"b-2"})");

  // The file lacks actor, reason and change; the report names only the first of them.
  const ProcessRun bad = project.run({"batch", "change", "--input", "bad.json"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(bad.err,
            "InvalidInput: invalid input: batch JSON requires version, request_key and a supported change\n"
            "  Member: /actor\n  Expected: a required member\n");
  const ProcessRun preview = project.run({"--json", "batch", "change", "--input", "batch.json"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(member_line(preview.out, "status"), "\"preview\"");
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string fingerprint = json_text_at(preview.out, "/preview/fingerprint");
  // `--accept` alone is not enough: without the fingerprint and revision of a preview the batch is
  // refused. The accept below still succeeds, so this attempt has not used up the request key.
  const ProcessRun unreviewed = project.run({"batch", "change", "--input", "batch.json", "--accept"});
  EXPECT_EQ(unreviewed.exit, 1);
  EXPECT_NE(unreviewed.err.find("batch acceptance requires the exact reviewed preview and revision"),
            std::string::npos)
      << unreviewed.err;

  // Kept in a variable because the replay must repeat it word for word.
  const std::vector<std::string> accept = {"--json",
                                           "batch",
                                           "change",
                                           "--input",
                                           "batch.json",
                                           "--accept",
                                           "--expected-preview",
                                           fingerprint,
                                           "--expected-revision",
                                           revision};
  const ProcessRun accepted = project.run(accept);
  ASSERT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
  EXPECT_EQ(member_line(accepted.out, "status"), "\"completed\"");
  // The result itself says that the two files are not changed in one atomic step, so both are
  // looked at below.
  EXPECT_EQ(member_line(accepted.out, "filesystem_atomic"), "false");
  EXPECT_NE(slurp(project.root() / "work.yaml").find("A renamed"), std::string::npos);
  EXPECT_NE(slurp(project.root() / "adr" / "0001.md").find("It is smaller."), std::string::npos);
  // Both files have changed since the preview, so their fingerprints in the request are out of
  // date. The run still succeeds because the key is already recorded, and it says so instead of
  // applying the edits again.
  const ProcessRun replay = project.run(accept);
  ASSERT_EQ(replay.exit, 0) << replay.err;
  EXPECT_EQ(member_line(replay.out, "already_recorded"), "true");
  const ProcessRun status = project.run({"batch", "status", "--key", "b-1"});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Batch change: \"completed\"\nReceipt: \".kiv/mutations/batch-"))
      << status.out;
  // The revision is read again because the one from the preview dates from before the accept.
  const std::string batch_revision =
      json_text_at(project.run({"--json", "batch", "status", "--key", "b-1"}).out, "/project_revision");
  const ProcessRun batch_recovered =
      project.run({"batch", "recover", "--key", "b-1", "--expected-revision", batch_revision});
  ASSERT_EQ(batch_recovered.exit, 0) << batch_recovered.err;
  // Recovering a batch that is already complete prints the same text as its status.
  EXPECT_EQ(batch_recovered.out, status.out);
  const ProcessRun missing = project.run({"batch", "recover", "--key", "none", "--expected-revision", "1"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "NotFound: not found: batch receipt\n");

  // The organization's next action, through an explicit mapping.
  sources = source_ids_and_fingerprints(project.root());
  // The sources were read again just above because the batch rewrote work.yaml, so its earlier
  // fingerprint no longer fits. The mapping says where in the ledger a value lives:
  // /meta/next_action leads to the text `Start A`.
  write_file(project.root() / "map.json", R"({"next_action":"/meta/next_action"})");
  const ProcessRun shown =
      project.run({"organization", "show", "--source", sources["work.yaml"].first, "--mapping", "map.json"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_EQ(shown.out, "Organization: preview\n");
  // The plain text gives only the outcome, so the value reached through the mapping is looked for
  // in the JSON.
  const ProcessRun shown_json = project.run(
      {"--json", "organization", "show", "--source", sources["work.yaml"].first, "--mapping", "map.json"});
  EXPECT_NE(shown_json.out.find("\"Start A\""), std::string::npos) << shown_json.out;
  // The request repeats the mapping, since the value to write, `Finish A`, is named only by its
  // key `next_action`.
  write_file(project.root() / "org.json",
             R"({"version":1,"request_key":"o-1","actor":{"host":"kiv-cli","subject":"me","origin":"human"},)"
             R"("reason":"Next","source_id":")" +
                 sources["work.yaml"].first + R"(","source_fingerprint":")" + sources["work.yaml"].second +
                 R"(","mapping":{"next_action":"/meta/next_action"},"values":{"next_action":"Finish A"}})");
  const ProcessRun org_preview = project.run({"--json", "organization", "preview", "--input", "org.json"});
  ASSERT_EQ(org_preview.exit, 0) << org_preview.err;
  // A second preview in between, which must not spoil the fingerprint taken from the first: the
  // change below still passes that one.
  EXPECT_EQ(project.run({"organization", "preview", "--input", "org.json"}).out, "Organization: preview\n");
  // `organization change` applies directly and has no `--accept`; the expected preview and
  // revision take its place.
  const std::vector<std::string> change = {"organization",
                                           "change",
                                           "--input",
                                           "org.json",
                                           "--expected-preview",
                                           json_text_at(org_preview.out, "/preview/fingerprint"),
                                           "--expected-revision",
                                           json_text_at(org_preview.out, "/preview/project_revision")};
  const ProcessRun changed = project.run(change);
  ASSERT_EQ(changed.exit, 0) << changed.err;
  EXPECT_EQ(changed.out, "Organization: completed\n");
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Finish A"), std::string::npos);
  // Repeats the finished change with `--json` in front. The flag that marks a repeat is called
  // `replayed` here and `already_recorded` for a batch.
  std::vector<std::string> replayed = change;
  replayed.insert(replayed.begin(), "--json");
  EXPECT_EQ(member_line(project.run(replayed).out, "replayed"), "true");
  const ProcessRun org_status = project.run({"--json", "organization", "status", "--key", "o-1"});
  ASSERT_EQ(org_status.exit, 0) << org_status.err;
  EXPECT_EQ(member_line(org_status.out, "read_only"), "true");
  // The texts of status and recover, and a recover's view, which writes and so says nothing of a read.
  EXPECT_EQ(project.run({"organization", "status", "--key", "o-1"}).out, "Organization: completed\n");
  // Taken from the status after the change, so the recoveries below pass a revision that is up to
  // date.
  const std::string org_revision = json_text_at(org_status.out, "/project_revision");
  const std::vector<std::string> org_recover = {"organization",        "recover",   "--key", "o-1",
                                                "--expected-revision", org_revision};
  EXPECT_EQ(project.run(org_recover).out, "Organization: completed\n");
  std::vector<std::string> org_recover_json = org_recover;
  org_recover_json.insert(org_recover_json.begin(), "--json");
  const ProcessRun org_recovered = project.run(org_recover_json);
  ASSERT_EQ(org_recovered.exit, 0) << org_recovered.err;
  EXPECT_EQ(org_recovered.out.find("read_only"), std::string::npos) << org_recovered.out;
  const ProcessRun never = project.run({"organization", "status", "--key", "never"});
  EXPECT_EQ(never.exit, 1);
  EXPECT_EQ(never.err, "NotFound: not found: organization request\n");
  // This file is wrong in two ways: `values` is missing and the source ID is not a ULID. The
  // report names the ID, so a bad value is met before the missing member is noticed.
  write_file(project.root() / "novalues.json",
             R"({"version":1,"request_key":"o-2","actor":{"host":"kiv-cli","subject":"me","origin":"human"},)"
             R"("reason":"Next","source_id":"x","source_fingerprint":"y","mapping":{}})");
  const ProcessRun novalues = project.run({"organization", "preview", "--input", "novalues.json"});
  EXPECT_EQ(novalues.exit, 1);
  EXPECT_EQ(
      novalues.err,
      "InvalidInput: invalid input: organization JSON requires version, request_key, actor, reason, "
      "source_id, source_fingerprint, mapping and values\n"
      "  Member: /source_id\n  Expected: a ULID: 26 Crockford base-32 characters\n  Found: string \"x\"\n");
}

// Work edits and host saves through the program: a delegated agent's edit is
// previewed, applied with the values the preview returned and replayed; a
// host request file saved by a person applies, an AI one without its
// reviewed preview is refused, and status reads the receipts back.
TEST(KivHost, WorkEditAndHostSaveThroughTheProgram) {
  // The first half takes an edit of A-2 from options through preview, accept and replay. The
  // second half saves A-3 from request files that differ in who is said to have made the change.
  StatusProject project;
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  // The edit without any accept options, which is a preview. The accept and the replay are built
  // by adding to it, so the request key and the values stay the same throughout.
  const std::vector<std::string> edit = {"work",    "edit",          "A-2",      "--request-key", "edit-1",
                                         "--actor", "agent-1",       "--reason", "Sharpen it",    "--title",
                                         "Sharper", "--next-action", "Write it"};
  // Takes `head` by value and returns the extended copy, so `edit` itself stays a preview that can
  // be run again.
  auto with = [](std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  std::vector<std::string> json_edit = edit;
  json_edit.insert(json_edit.begin(), "--json");
  const ProcessRun preview = project.run(json_edit);
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const nlohmann::json previewed = nlohmann::json::parse(preview.out);
  EXPECT_EQ(previewed["status"], "preview");
  EXPECT_EQ(previewed["review"]["before"]["title"], "Two");
  EXPECT_EQ(slurp(project.root() / "work.yaml").find("Sharper"), std::string::npos);
  // The accept needs three values from the preview: the fingerprint of the source, the fingerprint
  // of the preview itself and the project revision.
  const std::string fingerprint = previewed["change"]["source_fingerprint"];
  const std::string revision = std::to_string(previewed["project_revision"].get<uint64_t>());
  const std::string reviewed = previewed["preview_fingerprint"];
  // Kept to show that the text preview, run next, leaves every byte of the ledger as it was.
  const std::string ledger = slurp(project.root() / "work.yaml");
  const ProcessRun text_preview = project.run(edit);
  ASSERT_EQ(text_preview.exit, 0) << text_preview.err;
  EXPECT_TRUE(text_preview.out.ends_with("Outcome query: kiv host status --key edit-1\n"))
      << text_preview.out;
  EXPECT_EQ(slurp(project.root() / "work.yaml"), ledger);
  // Names a target and a reason but no field to change, which is refused even as a preview.
  const ProcessRun no_field =
      project.run({"work", "edit", "A-2", "--request-key", "edit-0", "--actor", "agent-1", "--reason", "r"});
  EXPECT_EQ(no_field.exit, 1);
  EXPECT_TRUE(no_field.err.starts_with("MutationUnsupported: ")) << no_field.err;

  const auto apply = with(edit, {"--source-fingerprint", fingerprint, "--accept", "--expected-preview",
                                 reviewed, "--expected-revision", revision});
  const ProcessRun applied = project.run(apply);
  ASSERT_EQ(applied.exit, 0) << applied.err;
  EXPECT_TRUE(applied.out.starts_with("Work edit: \"completed\"\nRequest: edit-1\n")) << applied.out;
  EXPECT_TRUE(applied.out.ends_with("Outcome query: kiv host status --key edit-1\n")) << applied.out;
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Sharper"), std::string::npos);
  std::vector<std::string> json_apply = apply;
  json_apply.insert(json_apply.begin(), "--json");
  // Runs the accept again after it was applied. The ledger no longer has the fingerprint that is
  // passed, but the key is already recorded, so the run reports the first outcome.
  const ProcessRun replay = project.run(json_apply);
  ASSERT_EQ(replay.exit, 0) << replay.err;
  const nlohmann::json replayed = nlohmann::json::parse(replay.out);
  EXPECT_EQ(replayed["view"], "work_edit");
  EXPECT_EQ(replayed["already_recorded"], true);
  // The options gave only `agent-1`; the host and the origin are filled in by the program for
  // edits made through `work edit`.
  EXPECT_EQ(replayed["actor"]["host"], "kiv-cli");
  EXPECT_EQ(replayed["actor"]["origin"], "delegated_agent");

  const ProcessRun status = project.run({"--json", "host", "status", "--key", "edit-1"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const nlohmann::json inspected = nlohmann::json::parse(status.out);
  EXPECT_EQ(inspected["current_source"], "after");
  EXPECT_EQ(inspected["current_proposal"]["status"], "applied");

  // A host request file naming the ledger as it is now.
  const ProcessRun fresh = project.run({"--json", "work", "edit", "A-3", "--request-key", "probe", "--actor",
                                        "a", "--reason", "r", "--title", "x"});
  ASSERT_EQ(fresh.exit, 0) << fresh.err;
  const nlohmann::json probed = nlohmann::json::parse(fresh.out);
  const std::string now = probed["change"]["source_fingerprint"];
  const std::string current = std::to_string(probed["project_revision"].get<uint64_t>());
  // Only the origin, and the key made from it, differ between the two requests: host-ai_accepted
  // and host-human. A difference in how they are treated therefore comes from the origin.
  auto request = [&](const std::string& origin) {
    return nlohmann::json{{"version", 1},
                          {"request_key", "host-" + origin},
                          {"actor", {{"host", "editor"}, {"subject", "ana"}, {"origin", origin}}},
                          {"reason", "Saved in the editor"},
                          {"change",
                           {{"operation", "fields"},
                            {"kind", "work_item"},
                            {"target", "A-3"},
                            {"source_fingerprint", now},
                            {"fields", {{"summary", "Saved by hand"}}}}}}
        .dump();
  };
  write_file(project.root() / "ai.json", request("ai_accepted"));
  write_file(project.root() / "human.json", request("human"));
  // Passes a revision but no expected preview, which is enough for a person's save and not for one
  // of AI origin.
  const ProcessRun ai = project.run({"host", "save", "--input", "ai.json", "--expected-revision", current});
  EXPECT_EQ(ai.exit, 1);
  EXPECT_NE(ai.err.find("AI application requires the exact reviewed host preview"), std::string::npos)
      << ai.err;
  const ProcessRun previewed_host = project.run({"host", "preview", "--input", "human.json"});
  ASSERT_EQ(previewed_host.exit, 0) << previewed_host.err;
  EXPECT_TRUE(previewed_host.out.starts_with("Host save: \"preview\"\nPreview fingerprint: "))
      << previewed_host.out;
  // Uses the same fingerprint and revision as the refused save, so it also shows that the refusal
  // left both as they were.
  const ProcessRun saved =
      project.run({"host", "save", "--input", "human.json", "--expected-revision", current});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  EXPECT_EQ(saved.out, "Host save: \"completed\"\n");
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Saved by hand"), std::string::npos);
  // Passes the revision from before the save. As the request is complete, recovery repeats its
  // outcome.
  const ProcessRun recovered =
      project.run({"host", "recover", "--key", "host-human", "--expected-revision", current});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "Host save: \"completed\"\n");
  const ProcessRun unknown =
      project.run({"host", "recover", "--key", "never", "--expected-revision", current});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.err, "NotFound: not found: host save request\n");
  write_file(project.root() / "bad.json", "{\"version\":1}");
  const ProcessRun bad = project.run({"host", "preview", "--input", "bad.json"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_NE(bad.err.find("host JSON requires version, request_key, actor, reason and one supported change"),
            std::string::npos)
      << bad.err;
}

// A lock file held by a process of its own with flock(2), as another writer
// holds it, until `release` (or, given a hold, until that has passed).
class HeldLock {
 public:
  // Two pipes join the processes. The child sends one byte through `ready` once it has the lock,
  // and the constructor returns only after reading it, so a command started next is sure to meet
  // the lock. Nothing is ever written to `release`; its closing is the signal.
  HeldLock(const fs::path& path, std::optional<std::chrono::milliseconds> hold) {
    int ready[2];
    int release[2];
    // The close-on-exec flag matters because the test starts other programs while the lock is
    // held. One that inherited the write end of `release` would keep the pipe open, and the child
    // would not see it close.
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the parent's end of `release` closing releases the lock.
      ::close(release[1]);
      ::close(ready[0]);
      // The lock file may not exist yet, so it is created if needed. The child never unlocks it:
      // the lock goes when the process ends and its descriptor closes.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      // A child that fails leaves without sending its byte. The parent has closed its own copy of
      // the write end, so its read then returns 0 and the check fails instead of waiting for ever.
      // _exit keeps the child from running the test program's exit handlers and flushing its
      // copied buffers.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 'x';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      // With a hold, the child sleeps that long, 300 ms being 300000 microseconds. Without one, it
      // blocks in a read that ends when the parent closes `release`. That works only because the
      // child closed its own copy of the write end first.
      if (hold) {
        ::usleep(static_cast<useconds_t>(hold->count() * 1000));
      } else {
        (void)::read(release[0], &byte, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent keeps this end open for as long as the lock is to be held.
    release_ = release[1];
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the lock was taken";
    ::close(ready[0]);
  }
  // Lets a test hold the lock for just one block, including when an ASSERT leaves that block
  // early.
  ~HeldLock() { release(); }
  // May be called more than once: after the first call `pid_` is -1, so the descriptor is not
  // closed twice. With a timed hold, closing the pipe does not wake the child, and the call waits
  // for the rest of that time.
  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    // Waiting for the child's end does two things: it leaves no zombie process, and it makes
    // certain that the lock is free when this returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // Stays at -1 when no child is running, which turns `release` into a no-op.
  pid_t pid_ = -1;
  int release_ = -1;
};

// A work edit meets the source lock of its ledger held by another process:
// held for less than a writer waits, the edit goes through; held longer, it
// is refused before anything is recorded (no receipt, no proposal, nothing
// for the doctor), and the same accept then works.
TEST(KivHost, AWorkEditWaitsForABusySourceLockAndIsRefusedWithNothingRecordedPastIt) {
  StatusProject project;
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  const std::string source_id = source_ids_and_fingerprints(project.root())["work.yaml"].first;
  // A missing entry would give an empty ID and the lock path `.lock`, a file that no writer of
  // this ledger takes.
  ASSERT_FALSE(source_id.empty());
  // This must be the very file that the program locks for the ledger, named by the source's ID.
  // With another name the edits would never meet the lock.
  const fs::path lock = project.root() / ".kiv" / "mutations" / (source_id + ".lock");
  // The directory may not exist before the first change is recorded, and the lock file cannot be
  // created without it.
  fs::create_directories(lock.parent_path());
  // Runs only the preview and returns the arguments of the matching accept, so that the test can
  // run them under a lock and run them again. It checks with EXPECT because an ASSERT cannot be
  // used in a function that returns a value.
  auto accepted = [&](const std::string& key, const std::string& title) {
    const std::vector<std::string> edit = {"--json",        "work",       "edit",    "A-2",
                                           "--request-key", key,          "--actor", "agent-1",
                                           "--reason",      "Sharpen it", "--title", title};
    const ProcessRun preview = project.run(edit);
    EXPECT_EQ(preview.exit, 0) << preview.err;
    const nlohmann::json previewed = nlohmann::json::parse(preview.out);
    std::vector<std::string> apply = edit;
    for (const std::string& arg :
         {std::string("--source-fingerprint"), previewed["change"]["source_fingerprint"].get<std::string>(),
          std::string("--accept"), std::string("--expected-preview"),
          previewed["preview_fingerprint"].get<std::string>(), std::string("--expected-revision"),
          std::to_string(previewed["project_revision"].get<uint64_t>())})
      apply.push_back(arg);
    return apply;
  };

  // Prepared before the lock is taken, so that the accept alone has to wait for it.
  const std::vector<std::string> first = accepted("edit-1", "Sharper");
  {
    // The 300 ms are shorter than a writer's wait, so the edit completes once the child has gone.
    // The block's end collects the child before the next step.
    HeldLock briefly(lock, std::chrono::milliseconds(300));
    const ProcessRun waited = project.run(first);
    ASSERT_EQ(waited.exit, 0) << waited.err;
    EXPECT_EQ(nlohmann::json::parse(waited.out)["status"], "completed");
  }
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Sharper"), std::string::npos);

  // Previewed only after the first edit was applied, because its fingerprint and revision must
  // describe the ledger as that edit left it.
  const std::vector<std::string> second = accepted("edit-2", "Sharpest");
  const std::string ledger = slurp(project.root() / "work.yaml");
  {
    // Without a time limit the lock outlasts the whole run, so the refusal does not depend on how
    // fast the machine is.
    HeldLock held(lock, std::nullopt);
    const ProcessRun refused = project.run(second);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(json_text_at(refused.err, "/code"), "MutationConflict") << refused.err;
    EXPECT_NE(refused.err.find("another writer holds the source lock"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(slurp(project.root() / "work.yaml"), ledger);
  const ProcessRun status = project.run({"--json", "host", "status", "--key", "edit-2"});
  // Asking for an unknown key succeeds with `found` false, unlike a recovery of one, which fails
  // with NotFound. Here it shows that the refused edit left no receipt.
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)["found"], false);
  const ProcessRun doctor = project.run({"--json", "doctor"});
  EXPECT_EQ(doctor.exit, 0) << doctor.out << doctor.err;
  // Exactly the arguments that were refused. They would be out of date if the refused attempt had
  // changed the ledger or moved the revision.
  const ProcessRun again = project.run(second);
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out)["status"], "completed");
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Sharpest"), std::string::npos);
}

// The request roads of work create, batch and host through the program: the
// preview line of a creation from options, every misread creation file the
// one creation message, a bad batch file refused before any store is looked
// for, a host request behind the store's own error, and revisions read as
// the grammar reads numbers.
TEST(KivRequests, CreationBatchAndHostFilesTakeTheirOwnRoads) {
  // The first half needs a project whose status has run; the second uses a bare folder to show
  // which commands read their request file before they open the store.
  StatusProject project;
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  const ProcessRun preview = project.run({"work", "create", "--title", "T", "--request-key", "k1"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  // The three lines of the outcome, why its key and receipt are null, then what accepting the preview takes.
  EXPECT_TRUE(
      preview.out.starts_with("Work creation: \"preview\"\nWork key: null\nReceipt: null\nNot yet: a "
                              "preview has no work key and no receipt; the accept below creates "))
      << preview.out;
  // The words between this check and the one above say what the accept creates, and they are left
  // open. The two checks fix only the text on either side.
  EXPECT_NE(preview.out.find(" and writes its receipt\nPreview fingerprint: \"sha256:"), std::string::npos)
      << preview.out;
  // The printed command repeats the project and the options, so it can be run as it stands. The
  // comparison stops at `sha256:` because the digest is not known in advance.
  EXPECT_NE(preview.out.find("\nAccept: kiv --project " + project.project() +
                             " work create --request-key k1 --title T --accept --expected-preview sha256:"),
            std::string::npos)
      << preview.out;

  // Shared by the cases below. Each of them adds only its own detail lines, if it has any.
  const std::string creation_message =
      "InvalidInput: invalid input: creation JSON requires version, request_key, title and optional "
      "source_id\n";
  struct Misread {
    const char* name;
    std::string bytes;
    std::string details;  // the report's lines after the message
  };
  // An unknown member and a repeated one are both pointed at by name. The third file has text
  // after the closing brace, so it is not JSON as a whole; no member can be named, and only the
  // message is expected.
  const Misread misread[] = {
      {"extra.json", R"({"version":1,"request_key":"k","title":"t","source_id":null,"note":"x"})",
       "  Member: /note\n  Expected: a member named one of `version`, `request_key`, `title`, `source_id`, "
       "`fields`\n  Found: an unknown member\n"},
      {"twice.json", R"({"version":1,"request_key":"k","request_key":"k2","title":"t"})",
       "  Member: /request_key\n  Expected: the member given once\n  Found: the member given twice\n"},
      {"trailing.json", R"({"version":1,"request_key":"k","title":"t"} x)", ""},
  };
  for (const Misread& m : misread) {
    SCOPED_TRACE(m.name);
    write_file(project.root() / m.name, m.bytes);
    const ProcessRun refused = project.run({"work", "create", "--input", m.name});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "");
    // Compares the complete error text, so an extra line would fail the case as well.
    EXPECT_EQ(refused.err, creation_message + m.details);
  }

  // A folder with a manifest but no store yet.
  TempDir bare;
  // A manifest makes the folder a project, while the lack of a state.db lets the order of the
  // checks show in which error comes first.
  write_file(bare.path() / ".kiv" / "project.toml", "[project]\nname = \"demo\"\n");
  write_file(bare.path() / "bad.json", R"({"version":1})");
  // Puts `--project` in front of the command; `args` is a copy, so the caller's list is untouched.
  auto in_bare = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", bare.path().string()});
    return kiv(args);
  };
  // request_key, actor, reason and change are all missing here, and the first of them is reported.
  // That this error appears at all shows that the file was read without a store.
  const ProcessRun batch = in_bare({"batch", "change", "--input", "bad.json"});
  EXPECT_EQ(batch.exit, 1);
  EXPECT_EQ(batch.err,
            "InvalidInput: invalid input: batch JSON requires version, request_key and a supported change\n"
            "  Member: /request_key\n  Expected: a required member\n");
  EXPECT_FALSE(fs::exists(bare.path() / ".kiv" / "state.db"));
  // The same bad file, but the host message does not appear: the missing store is met first. `+7`
  // is taken as a number, since the run ends with 1 and not with the 2 of a bad argument.
  const ProcessRun host = in_bare({"host", "save", "--input", "bad.json", "--expected-revision", "+7"});
  EXPECT_EQ(host.exit, 1);
  EXPECT_EQ(host.err.find("host JSON requires"), std::string::npos) << host.err;
  // A negative revision is turned down as an argument, before the store or the file can matter.
  EXPECT_EQ(in_bare({"host", "save", "--input", "bad.json", "--expected-revision", "-1"}).exit, 2);
}

}  // namespace

}  // namespace changes_e2e
