/*
 * Checks what a Markdown decision document turns into: its status, raw status text, statement,
 * rationale, paths, source position and warnings, or the error that refuses it. Tables of
 * documents go through parse, which builds the snapshot, context and spec, and decision_of, which
 * takes the one record and its warnings out of the catalog; other checks call the smaller readers
 * directly. The tests share no mutable state, so their order does not matter. Messages are
 * compared as exact text or by their opening, so rewording one in the reader means changing it
 * here as well.
 */
#include "source/decisions/decision_documents.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::decisions {
namespace {

using core::DecisionStatus;
using core::Json;

// Returns the Result untouched, so that a test can look at the catalog or at the error. Context
// and spec come from the fixtures and are built alike for each call, which leaves the text as the
// only input that differs between cases.
core::Result<core::Catalog> parse(std::string_view text) {
  return parse_decision_documents(testing::file_snapshot(text), testing::context(),
                                  testing::spec("decisions", "markdown-directory-v1"));
}

// Unwraps the one decision a document must yield. A refused document records a test failure here
// but does not stop the caller, which gets a default record and goes on to its own comparisons.
// Tests that expect a refusal therefore call parse instead.
core::Decision decision_of(std::string_view text, std::vector<std::string>* warnings = nullptr) {
  auto c = parse(text);
  EXPECT_TRUE(c) << c.error().display();
  // The catalog must not be touched when the parse failed, and decisions[0] exists only if the
  // list is not empty, so this check has to stand before both reads below.
  if (!c || c->decisions.size() != 1) return {};
  // Assignment replaces the caller's list, so a vector passed to several calls holds the warnings
  // of the last successful one only. On the early return above it keeps what it had.
  if (warnings) *warnings = c->warnings;
  return c->decisions[0];
}

// Compares whole warnings, in order, where the other tables only count them or match their
// opening. This is the place that pins the full wording of the hints.
TEST(DecisionDocuments, StatusVocabularyAndWarnings) {
  // Each warning of an unresolved status or a missing statement adds, after its published text, where the
  // reader looks, naming a heading that looks like the place but is not read.
  const std::string status_forms =
      "; the status is read from a status: field in the front matter, a Status: line under the title (as "
      "* Status: accepted) or the first line under a Status heading, one of proposed, accepted, superseded "
      "or "
      "rejected";
  // Follows the same order of places as kStatementPlaces in the header, but is written out here,
  // so the test notices when the published wording changes.
  const std::string statement_forms =
      "; the statement is read from a decision: field (front matter, or a Decision: line under the title), "
      "the text under a Decision, Decisions or Decision Outcome heading, or the first paragraph after the "
      "title's field lines";
  // Kept apart from statement_forms because the note about a heading that is not read goes between
  // the two, as in the last case of the table.
  const std::string no_statement = "no decision statement identified; consult the source reference";
  // The text is a view, which is sound here because the table gives it string literals only. The
  // messages are built by concatenation and so need strings that own their bytes.
  struct Case {
    std::string_view text;
    DecisionStatus status;
    std::string raw;
    // Complete texts in the order the reader raises them; an empty list demands that there is no
    // warning at all.
    std::vector<std::string> warnings;
  };
  // In the last case the status comes from the "* Status: accepted" line, so the empty Status
  // section does no harm. Decision Outcome has no text and the only paragraph under the title is
  // that field line, so no place gives a statement: one warning results, naming Decision Drivers.
  // In the case before the table's fourth, the statement is found, so only the status is warned
  // about.
  for (const Case& c : {
           Case{"---\nstatus: 已采纳\n---\n# T\nWe do X.\n", DecisionStatus::Accepted, "已采纳", {}},
           Case{"---\nstatus: Pending\n---\n# T\nWe do X.\n",
                DecisionStatus::Unknown,
                "Pending",
                {"decision status unresolved: \"Pending\"" + status_forms}},
           Case{"# T\nWe do X.\n",
                DecisionStatus::Unknown,
                "",
                {"decision status unresolved: \"\"" + status_forms}},
           Case{"# T\n- **状态**：已拒绝\n",
                DecisionStatus::Rejected,
                "已拒绝",
                {no_statement + statement_forms}},
           // Only a heading that is exactly Status gives the status, and only a Decision Outcome heading
           // beside the Decision ones gives the statement; the others are named.
           Case{"# Use Y\n\n## Status history\n\nAccepted\n\n## Decision\n\nWe use Y.\n",
                DecisionStatus::Unknown,
                "",
                {"decision status unresolved: \"\"; the heading \"Status history\" is not read" +
                 status_forms}},
           Case{"# Use X\n\n* Status: accepted\n\n## Decision Drivers\n\nSpeed.\n\n## Decision Outcome\n\n"
                "## Status\n\n",
                DecisionStatus::Accepted,
                "accepted",
                {no_statement + "; the heading \"Decision Drivers\" is not read" + statement_forms}},
       }) {
    std::vector<std::string> warnings;
    // The warnings vector is new for each case, so nothing from an earlier document can satisfy or
    // spoil the comparison below.
    core::Decision d = decision_of(c.text, &warnings);
    EXPECT_EQ(d.status, c.status) << c.text;
    // The raw status stays as the document declares it, even when the word is known: 已采纳 gives
    // Accepted with the raw text 已采纳, and Pending gives Unknown with the raw text Pending.
    EXPECT_EQ(d.raw_status, c.raw) << c.text;
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

// The templates most projects write: the Nygard and adr-tools Status and Decision sections, MADR with front
// matter or with "* Status:" lines and its Decision Outcome section. The status and the statement are read
// as the team wrote them.
TEST(DecisionDocuments, CommonTemplatesReadAsWritten) {
  // The text is an owning string, unlike in the table above, because with_status returns a
  // temporary that a view would outlive.
  struct Case {
    std::string_view name;
    std::string text;
    DecisionStatus status;
    std::string raw;
    std::string decision;
  };
  // The braces mark where the status text goes, under the Status heading. The text may span
  // several lines, as in the cases with a date line or a second paragraph. The Date line under the
  // title is a header field and must never turn up as the statement.
  const std::string nygard =
      "# 1. Use Kotlin\n\nDate: 2024-01-02\n\n## Status\n\n{}\n\n## Context\n\nWhy."
      "\n\n## Decision\n\nWrite new code in Kotlin.\n";
  // The template is a run-time string, which fmt's compile-time format check cannot accept, hence
  // fmt::runtime. A wrong placeholder would then show only when the test runs, as an exception.
  const auto with_status = [&](std::string_view word) { return fmt::format(fmt::runtime(nygard), word); };
  const std::string kotlin = "Write new code in Kotlin.";
  // Emphasis and list marks leave the raw text when they wrap the whole status: "- **Accepted**"
  // gives "Accepted". Where they wrap only a part they stay, as in "**Accepted** on 2024-01-02". A
  // link is kept as written too, even when bold marks around it are dropped. Only the first line
  // of the section counts, so the paragraph "Supersedes ADR-3." changes neither the status nor its
  // raw text.
  for (const Case& c : {
           Case{"plain word", with_status("Accepted"), DecisionStatus::Accepted, "Accepted", kotlin},
           Case{"bold list item", with_status("- **Accepted**"), DecisionStatus::Accepted, "Accepted",
                kotlin},
           Case{"numbered item", with_status("1. Proposed"), DecisionStatus::Proposed, "Proposed", kotlin},
           Case{"underscores", with_status("__Superseded__"), DecisionStatus::Superseded, "Superseded",
                kotlin},
           Case{"star item in italics", with_status("* _rejected_"), DecisionStatus::Rejected, "rejected",
                kotlin},
           Case{"a Status: line", with_status("Status: Accepted\nDate: 2024-01-02"), DecisionStatus::Accepted,
                "Accepted", kotlin},
           Case{"the first line only", with_status("Accepted\n\nSupersedes ADR-3."), DecisionStatus::Accepted,
                "Accepted", kotlin},
           Case{"superseded as adr-tools writes it",
                with_status("Superseded by [3. Use Java](0003-use-java.md)"), DecisionStatus::Superseded,
                "Superseded by [3. Use Java](0003-use-java.md)", kotlin},
           Case{"a word and its date", with_status("Accepted on 2024-01-02"), DecisionStatus::Accepted,
                "Accepted on 2024-01-02", kotlin},
           Case{"an emphasised word and its date", with_status("**Accepted** on 2024-01-02"),
                DecisionStatus::Accepted, "**Accepted** on 2024-01-02", kotlin},
           Case{"a link's text", with_status("[Superseded](0003-use-java.md)"), DecisionStatus::Superseded,
                "[Superseded](0003-use-java.md)", kotlin},
           Case{"a word that only begins like one", with_status("Acceptedness"), DecisionStatus::Unknown,
                "Acceptedness", kotlin},
           Case{"a Chinese word and its date", with_status("已接受（2024-01-02）"), DecisionStatus::Accepted,
                "已接受（2024-01-02）", kotlin},
           Case{"a Chinese word that only begins like one", with_status("提议中"), DecisionStatus::Unknown,
                "提议中", kotlin},
           Case{"a sentence that opens with no status word", with_status("Not accepted yet"),
                DecisionStatus::Unknown, "Not accepted yet", kotlin},
           Case{"a word the vocabulary lacks", with_status("Deprecated"), DecisionStatus::Unknown,
                "Deprecated", kotlin},
           // A line that names two statuses says neither.
           Case{"a history", with_status("Proposed 2024-01-01, accepted 2024-02-01"), DecisionStatus::Unknown,
                "Proposed 2024-01-01, accepted 2024-02-01", kotlin},
           Case{"a template's choice", with_status("[proposed | accepted | rejected]"),
                DecisionStatus::Unknown, "[proposed | accepted | rejected]", kotlin},
           Case{"a link's text is a name", with_status("Superseded by [4. Keep accepted formats](0004-x.md)"),
                DecisionStatus::Superseded, "Superseded by [4. Keep accepted formats](0004-x.md)", kotlin},
           Case{"Chinese", "# 使用 Kotlin\n\n## 状态\n\n已接受\n\n## 决策\n\n新代码用 Kotlin。\n",
                DecisionStatus::Accepted, "已接受", "新代码用 Kotlin。"},
           Case{"MADR with front matter",
                "---\nstatus: accepted\n---\n# Use Postgres\n\n## Context and Problem Statement\n\nWhy.\n\n"
                "## Decision Outcome\n\nChosen option: \"Postgres\", because it is there.\n",
                DecisionStatus::Accepted, "accepted", "Chosen option: \"Postgres\", because it is there."},
           Case{"MADR with status lines",
                "# Use Postgres\n\n* Status: accepted\n* Deciders: team\n* Date: 2024-01-02\n\n## Decision "
                "Drivers\n\n* durability\n\n## Decision Outcome\n\nChosen option: \"Postgres\".\n\n### "
                "Positive Consequences\n\n* Orders are kept.\n\n## Pros and Cons of the Options\n\nMany.\n",
                DecisionStatus::Accepted, "accepted",
                "Chosen option: \"Postgres\".\n\nPositive Consequences\n\n* Orders are kept."},
           Case{"MADR, superseded by a link",
                "# Use MySQL\n\n* Status: superseded by [ADR-0003](0003-postgres.md)\n* Date: 2024-01-02\n\n"
                "## Decision Outcome\n\nChosen option: \"MySQL\".\n",
                DecisionStatus::Superseded, "superseded by [ADR-0003](0003-postgres.md)",
                "Chosen option: \"MySQL\"."},
           Case{"MADR, a bold status", "# Use X\n\n* Status: **Accepted**\n\n## Decision Outcome\n\nX.\n",
                DecisionStatus::Accepted, "Accepted", "X."},
           Case{"MADR, a status as a link", "# Use X\n\n- Status: [Superseded](0003-c.md)\n\nWe used X.\n",
                DecisionStatus::Superseded, "[Superseded](0003-c.md)", "We used X."},
           Case{"front matter, superseded by a link",
                "---\nstatus: superseded by [C](0003-c.md)\n---\n# Use B\n\nWe use B.\n",
                DecisionStatus::Superseded, "superseded by [C](0003-c.md)", "We use B."},
           Case{"a bold link", "# Use X\n\n* Status: **[Accepted](https://example.com/a)**\n\nX.\n",
                DecisionStatus::Accepted, "[Accepted](https://example.com/a)", "X."},
           Case{"field and section agree", "---\nstatus: Accepted\n---\n# Use X\n\n## Status\n\n已接受\n",
                DecisionStatus::Accepted, "Accepted", ""},
           // Declarations that say one status agree, the first one's text kept.
           Case{"field and a dated section agree",
                "---\nstatus: accepted\n---\n# Use X\n\n## Status\n\nAccepted on 2024-01-02\n\n## "
                "Decision\n\nX.\n",
                DecisionStatus::Accepted, "accepted", "X."},
           Case{"a bold line and a section agree",
                "# Use X\n\n* Status: **Superseded**\n\n## Status\n\nSuperseded by [C](0003-c.md)\n\n## "
                "Decision\n\nX.\n",
                DecisionStatus::Superseded, "Superseded", "X."},
       }) {
    std::vector<std::string> warnings;
    core::Decision d = decision_of(c.text, &warnings);
    // The case name is streamed into each expectation because they are not fatal: one wrong case
    // may report several lines, and the loop still runs the remaining cases.
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.raw_status, c.raw) << c.name;
    EXPECT_EQ(d.decision, c.decision) << c.name;
    const bool unresolved = c.status == DecisionStatus::Unknown;
    // One warning is due for an unresolved status and one for a missing statement, and nothing
    // else may be raised. "Deprecated" with a Decision section gives 1 + 0 = 1; "field and section
    // agree", which has a status but no text for a statement, gives 0 + 1 = 1; a complete record
    // gives 0.
    EXPECT_EQ(warnings.size(), (unresolved ? 1u : 0u) + (c.decision.empty() ? 1u : 0u)) << c.name;
  }
  // The rationale is the text of the Context section, which ends at the Decision heading that
  // follows it.
  EXPECT_EQ(decision_of(with_status("Accepted")).rationale, "Why.");

  // A status that is no string is refused for what it is, whatever a Status section says.
  EXPECT_EQ(parse("---\nstatus: 3\n---\n# T\n\n## Status\n\nAccepted\n").error().text,
            "ADR status must be a string");
  // An empty Status section gives no status.
  EXPECT_EQ(decision_of("# T\n\nWe do T.\n\n## Status\n\n## Context\n\nWhy.\n").raw_status, "");
}

// Decision records in the layouts real projects write, each as the previous reader read it and as this one
// does. A record whose status that reader resolved keeps it; the statement is the decision text, never the
// comment, link, note or metadata block that stands under the title. A Status section is read only where
// no field gives a status; beside one, a section that says another status is named in a warning and the
// record keeps the field's.
TEST(DecisionDocuments, LayoutsReadBeforeAndNow) {
  // Names the empty optional for the table, for records where the earlier reader gave no status to
  // hold on to.
  constexpr auto kNone = std::nullopt;
  // Two statuses stand side by side: the one that must not change and the one expected now. Where
  // both are given they have to be equal, since the loop compares one record with each of them.
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<DecisionStatus> before;  // the previous reader's status; none where it read none
    DecisionStatus status;
    std::string raw;
    std::string decision;
    std::vector<std::string> warnings;  // each warning's opening
  };
  const std::string kotlin = "Write new code in Kotlin.";
  const std::string no_statement = "no decision statement identified; consult the source reference";
  const auto beside = [](std::string_view front, std::string_view status_line) {
    return fmt::format(
        "---\nstatus: {}\n---\n# 1. Use Kotlin\n\n## Status\n\n{}\n\n## Decision\n\nWrite new "
        "code in Kotlin.\n",
        front, status_line);
  };
  const auto section_says = [](std::string_view text, int line, std::string_view field) {
    return fmt::format(
        "the Status section says \"{}\" (line {}), another status than the declared \"{}\" (line 2), which "
        "is "
        "read; make the two agree",
        text, line, field);
  };
  // Holds a context paragraph as well as the outcome, so that taking the wrong section, or the
  // text under the title, gives a different statement and the case fails.
  const std::string madr_outcome =
      "## Context and Problem Statement\n\nWe need a database.\n\n## Decision Outcome\n\nChosen option: "
      "\"H2\", because it is simple.\n";
  const std::string h2 = "Chosen option: \"H2\", because it is simple.";
  // Places one paragraph between the title and the first heading, the spot that is read for a
  // statement only when no decision field or heading supplies one. Whatever stands there, the
  // statement must stay the outcome text.
  const auto madr = [&](std::string_view under_title) {
    return fmt::format("---\nstatus: accepted\n---\n# Use H2\n\n{}\n\n{}", under_title, madr_outcome);
  };
  // A section that names a second known status raises a warning, while one that names none, such
  // as "Draft", or that names two, such as the history, is passed over without one. With "Pending"
  // in the field and "Pending review" in the section, only the unresolved status is reported. An
  // empty field counts as no declaration, so the section decides.
  const Case cases[] = {
      // Front matter beside a Status section of each kind.
      {"a history",
       beside("accepted", "Proposed 2024-01-01, accepted 2024-02-01"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {}},
      {"a date first",
       beside("accepted", "2024-01-01: proposed"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {}},
      {"a draft",
       beside("accepted", "Draft"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {}},
      {"deprecated",
       beside("accepted", "Deprecated"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {}},
      {"prose",
       beside("accepted", "This decision is in effect."),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {}},
      {"the same word",
       beside("accepted", "Accepted on 2024-02-01"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {}},
      {"superseded by a link",
       beside("accepted", "Superseded by [ADR-3](0003-x.md)"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {section_says("Superseded by [ADR-3](0003-x.md)", 8, "accepted")}},
      {"rejected",
       beside("accepted", "- **Rejected**"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       kotlin,
       {section_says("Rejected", 8, "accepted")}},
      {"a phrase beside a section",
       beside("superseded by [C](0003-c.md)", "- **Accepted**"),
       kNone,
       DecisionStatus::Superseded,
       "superseded by [C](0003-c.md)",
       kotlin,
       {section_says("Accepted", 8, "superseded by [C](0003-c.md)")}},
      {"an unknown word beside a section",
       beside("Pending", "Pending review"),
       kNone,
       DecisionStatus::Unknown,
       "Pending",
       kotlin,
       {"decision status unresolved: \"Pending\""}},
      {"a status line beside a section",
       "# T\n\n* Status: **Accepted**\n\n## Status\n\n[Rejected](0002-x.md)\n\n## Decision\n\nWrite new code "
       "in "
       "Kotlin.\n",
       kNone,
       DecisionStatus::Accepted,
       "Accepted",
       kotlin,
       {"the Status section says \"[Rejected](0002-x.md)\" (line 7), another status than the declared "
        "\"Accepted\" (line 3), which is read; make the two agree"}},
      // Where no field gives a status, the section does.
      {"an empty field", beside("", "Accepted"), kNone, DecisionStatus::Accepted, "Accepted", kotlin, {}},
      {"a section alone",
       "# 1. Use Kotlin\n\n## Status\n\nAccepted\n\n## Decision\n\nWrite new code in Kotlin.\n",
       kNone,
       DecisionStatus::Accepted,
       "Accepted",
       kotlin,
       {}},
      // MADR: the Decision Outcome, not what stands under the title.
      {"a comment under the title",
       madr("<!-- req~db.storage~1 -->"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       h2,
       {}},
      {"a story link under the title",
       madr("Technical Story: [#42](https://example.com/issues/42)"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       h2,
       {}},
      {"a note under the title",
       madr("Note: this record replaces the one on file storage."),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       h2,
       {}},
      {"a superseded banner",
       madr("> **Superseded** by [ADR-0007](0007-postgres.md)"),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       h2,
       {}},
      {"a paragraph under the title",
       madr("We looked at three databases."),
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       h2,
       {}},
      {"MADR 2 field lines and a story",
       "# Use H2\n\n* Status: accepted <!-- optional -->\n* Deciders: Ann, Bob\n* Date: 2024-01-02\n\n"
       "Technical Story: [#42](https://example.com/issues/42)\n\n" +
           madr_outcome,
       kNone,
       DecisionStatus::Accepted,
       "accepted <!-- optional -->",
       h2,
       {}},
      // A metadata block under the title is no statement.
      {"RFC bullets",
       "# RFC: Context receivers\n\n- Issue: [#11102](https://example.com/11102)\n- Status: "
       "**Accepted**\n\n## Summary\n\nReceivers for contexts.\n",
       kNone,
       DecisionStatus::Accepted,
       "Accepted",
       "",
       {no_statement}},
      {"a dated ADR with an RFC line",
       "# 5. Use Scala 3\n\nDate: 2021-03-04\nRFC: [link](https://example.com/rfc/5)\n\n## "
       "Status\n\nAccepted\n\n"
       "## Context\n\nOld compiler.\n",
       kNone,
       DecisionStatus::Accepted,
       "Accepted",
       "",
       {no_statement}},
      {"fields, then the statement",
       "# Use C\n\nStatus: accepted\nOwner: Ann\n\nWe use C.\n",
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       "We use C.",
       {}},
      {"a comment, then the statement",
       "# Use C\n\n<!-- one\ntwo -->\n\nWe use C.\n",
       kNone,
       DecisionStatus::Unknown,
       "",
       "We use C.",
       {"decision status unresolved: \"\""}},
      {"a Decision section that is a comment",
       "---\nstatus: accepted\n---\n# Use C\n\n## Decision\n\n<!-- fill in -->\n",
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       "",
       {no_statement}},
      // A line that is prose with a colon stays the statement, as it always was.
      {"a statement with a colon",
       "# Use C\n\nStatus: accepted\n\nIn short: we use C.\n",
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       "In short: we use C.",
       {}},
      {"a sentence with a colon beside the fields",
       "# Use C\n\nStatus: accepted\nDeciders: Ann\nWe chose C over D because: it is there.\n",
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       "We chose C over D because: it is there.",
       {}},
      {"a numbered line beside the fields",
       "# Use C\n\n- Status: accepted\n- 1. Note: C is old.\n",
       DecisionStatus::Accepted,
       DecisionStatus::Accepted,
       "accepted",
       "- 1. Note: C is old.",
       {}},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure of this iteration, including those raised inside
    // decision_of, which does not know the name.
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    core::Decision d = decision_of(c.text, &warnings);
    // Checked before the new expectation, so a failure here tells that a status which used to be
    // resolved has changed, and not merely that the table differs.
    if (c.before) {
      EXPECT_EQ(d.status, *c.before);
    }
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.raw_status, c.raw);
    EXPECT_EQ(d.decision, c.decision);
    // Must be fatal, because the loop below indexes both lists by the same counter and would read
    // past the end of the shorter one. A wrong count ends the whole test at this case, and the
    // warnings found are printed to explain it.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << fmt::format("{}", fmt::join(warnings, "\n"));
    // Only the opening is compared, since hints on where the reader looks may follow it; their
    // full wording is pinned in StatusVocabularyAndWarnings.
    for (size_t i = 0; i < warnings.size(); ++i)
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
  }
}

// Covers agreement and conflict between declarations of one key, within the header lines and
// between them and the metadata block. The prefix tells the two apart: "header fields" when both
// are lines under the title, "metadata declarations" when the block is involved.
TEST(DecisionDocuments, BlockAndHeaderFieldsMerge) {
  // The same status in both places, in two languages, agrees.
  EXPECT_EQ(decision_of("---\nstatus: accepted\n---\n# T\n状态: 已接受\n").status, DecisionStatus::Accepted);
  // Two declarations that disagree are refused, each named with its line.
  struct Refusal {
    std::string text;
    std::string message;
  };
  for (const Refusal& c : {
           Refusal{
               "---\nstatus: accepted\n---\n# T\nStatus: Rejected\n",
               "conflicting ADR metadata declarations: status \"accepted\" (line 2) and \"Rejected\" (line "
               "5)"},
           Refusal{"---\nid: ADR-1\ndeciders: Ann\n---\n# T\n\n* Status: accepted\n* Deciders: Bob\n",
                   "conflicting ADR metadata declarations: deciders \"Ann\" (line 3) and \"Bob\" (line 8)"},
           // A long value is named by its first bytes and its length.
           Refusal{"---\ndecision: " + std::string(100, 'a') + "\n---\n# T\nDecision: b\n",
                   "conflicting ADR metadata declarations: decision \"" + std::string(64, 'a') +
                       "\"... (100 bytes) (line 2) and \"b\" (line 5)"},
           Refusal{
               "---\npaths: [a.md]\n---\n# T\nPaths: b.md\n",
               "conflicting ADR metadata declarations: paths [\"a.md\"] (line 2) and [\"b.md\"] (line 5)"},
           Refusal{"# T\nDate: 2024-01-01\nDate: 2024-02-02\n",
                   "conflicting ADR header fields: date \"2024-01-01\" (line 2) and \"2024-02-02\" (line 3)"},
           // Two status lines agree when they say one status, however each writes it.
           Refusal{
               "# T\n* Status: accepted on 2024-01-02\n* Status: proposed\n",
               "conflicting ADR header fields: status \"accepted on 2024-01-02\" (line 2) and \"proposed\" "
               "(line 3)"},
       }) {
    auto refused = parse(c.text);
    // Fatal, because error() below may only be read from a failed result.
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind, core::ErrorKind::SourceConflict) << c.text;
    EXPECT_EQ(refused.error().text, c.message) << c.text;
  }
  // The pieces edits use name the two values; the lines are the caller's.
  EXPECT_EQ(read_header_fields("Date: 1\n\nDate: 2\n").error().text,
            "conflicting ADR header fields: date \"1\" and \"2\"");
  // Both words are known statuses and they differ, so no leniency applies. The key is already
  // canonical here; the test hands it over in that form.
  Json metadata = {{"status", "proposed"}};
  EXPECT_EQ(merge_metadata_value(metadata, "status", "accepted").error().text,
            "conflicting ADR metadata declarations: status \"proposed\" and \"accepted\"");
  // One line carries a date and the other bold marks, yet both say Accepted, so they agree as
  // status texts although the strings differ.
  EXPECT_EQ(decision_of("# T\n* Status: accepted on 2024-01-02\n* Status: **Accepted**\n").status,
            DecisionStatus::Accepted);
  // A date has no such leniency and must be equal as a value. The list mark and the bold label
  // belong to the form of the line, not to the value, so these two lines match.
  EXPECT_TRUE(parse("# T\nDate: 2024-01-01\n- **Date**: 2024-01-01\n"));

  // The value is split at the ASCII comma and at the full-width semicolon, with blanks trimmed,
  // giving three paths. This holds for a header line; in the metadata block a plain string under
  // paths is refused, as MetadataRefusals shows. The field line is also kept out of the statement.
  core::Decision d = decision_of("# T\nPaths: a.md, b.md；c.md\n\nWe use C.\n");
  EXPECT_EQ(d.paths, (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  EXPECT_EQ(d.decision, "We use C.");
}

// Takes parse_header_field alone, without a document around it. It gives the canonical key,
// whatever the language of the label, and the value without its marks.
TEST(DecisionDocuments, HeaderFieldForms) {
  using Field = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_header_field("Status: accepted"), (Field{{"status", "accepted"}}));
  // The list mark, the bold around the label and the backticks around the value are all removed.
  EXPECT_EQ(parse_header_field("- **Status**: `accepted`"), (Field{{"status", "accepted"}}));
  // Here the colon stands inside the bold marks, where the line above has it after them; both
  // spellings are in use and must give the same pair.
  EXPECT_EQ(parse_header_field("* **Status:** accepted"), (Field{{"status", "accepted"}}));
  // A full-width colon separates the label as the ASCII one does, and no blank has to follow it.
  EXPECT_EQ(parse_header_field("**日期**：2024-01-01"), (Field{{"date", "2024-01-01"}}));
  // A known label further along the line does not make it a field: "Status: x" is part of the text
  // after the first colon.
  EXPECT_EQ(parse_header_field("Owner: Ann: Status: x"), Field{});
  EXPECT_EQ(parse_header_field("no colon here"), Field{});
}

// Pins the identity and extent of a record: without an id the external key falls back to the
// locator, with one it is the id.
TEST(DecisionDocuments, TitleDecisionRationaleAndKey) {
  core::Decision plain = decision_of("# Use SQLite\nWe store state in SQLite.\n");
  EXPECT_EQ(plain.title, "Use SQLite");
  EXPECT_EQ(plain.decision, "We store state in SQLite.");
  EXPECT_EQ(plain.meta.external_key, testing::kLocator);
  EXPECT_EQ(plain.meta.source_ref.pointer, "document");
  EXPECT_EQ(plain.meta.source_ref.start_line, 1u);
  EXPECT_EQ(plain.meta.source_ref.end_line, 2u);

  // A deeper heading stays within the section above it: "Details" loses its marks and becomes a
  // block of its own, parted by blank lines. The next heading of the same level ends the section,
  // so "No." under Other reaches neither the statement nor the rationale.
  core::Decision nested = decision_of(
      "---\nid: ADR-7\n---\n# ADR 7\n## Decision\nUse X.\n### Details\nMore.\n## Context\nWhy.\n## "
      "Other\nNo.\n");
  EXPECT_EQ(nested.meta.external_key, "ADR-7");
  EXPECT_EQ(nested.decision, "Use X.\n\nDetails\n\nMore.");
  EXPECT_EQ(nested.rationale, "Why.");

  // A lone line break is still a document and yields a record titled by its locator, while a text
  // of zero bytes, in the next check, is refused.
  EXPECT_EQ(decision_of("\n").title, testing::kLocator);
  EXPECT_EQ(parse("").error().text, "empty decision document");
}

// Each document is refused as a whole: a bad metadata block or a value of the wrong type gives an
// error, not a record with a warning.
TEST(DecisionDocuments, MetadataRefusals) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The last two cases repeat a key under different spellings. Status and status meet after
  // lower-casing, and the quoted "title" meets 标题 through the canonical key, so each pair is one
  // key declared twice. The values "a" and "b" are no known statuses and differ as words, hence
  // the conflict.
  for (const Case& c : {
           Case{"---\nstatus: accepted\n# T\n", "unterminated ADR metadata block"},
           Case{"---\n- a\n---\n", "ADR metadata must be a mapping"},
           Case{"---\ntitle: 3\n---\n# T\n", "ADR title must be a string"},
           // The core schema reads an unquoted 0001 as a number.
           Case{"---\nid: 0001\n---\n# T\n", "ADR id must be a string"},
           Case{"---\npaths: a.md\n---\n# T\n", "ADR paths must be a list"},
           Case{"---\npaths: [1]\n---\n# T\n", "ADR paths must contain strings"},
           Case{"---\nstatus: a\nStatus: b\n---\n",
                "conflicting ADR metadata declarations: status \"a\" (line 2) and \"b\" (line 3)"},
           Case{"---\n\"title\": A\n标题: B\n---\n",
                "conflicting ADR metadata declarations: title \"A\" (line 2) and \"B\" (line 3)"},
       }) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
  // Only the prefix is compared, because the rest of the message is the YAML parser's own text.
  EXPECT_TRUE(parse("---\nkey: [unclosed\n---\n").error().text.starts_with("ADR metadata: "));
}

// The decision record of `text` as a digest of its compact JSON form, its random object id left out.
std::string record_digest(std::string_view text) {
  core::Decision d = decision_of(text);
  d.meta.id.clear();
  // The digest covers every field in the JSON form, so a changed field, name or order in the codec
  // alters it even when the reader is unchanged. Warnings belong to the catalog, not to the
  // decision, and are outside it.
  return core::hash::sha256_fingerprint(core::codec::to_text(d));
}

// Documents in the shapes the tree's tests and road checks write, and documents where a Status section or a
// Decision Outcome heading stands beside the field, heading or paragraph that already gives the status or
// the statement: each keeps the record it was read as, byte for byte.
TEST(DecisionDocuments, DocumentsReadBeforeKeepTheirRecords) {
  // Both members are views of literals. A digest holds the algorithm prefix followed by the hex
  // form, as sha256_fingerprint returns it.
  struct Case {
    std::string_view text;
    std::string_view digest;
  };
  for (const Case& c : {
           Case{"---\nid: ADR-1\nstatus: accepted\n---\n# Use A\nWe use A.\n",
                "sha256:cf9193018a02d7f7ad0dd9e17db3d0b648230238e5f9b964741f2e375dcdf990"},
           Case{"# Use B\nStatus: proposed\n\nWe use B.\n",
                "sha256:f0a2ce8f0ca453a15e409a32fbc832c2e269ee3d5d8d4cb87622dcbecd2b2dd6"},
           Case{"# Use C\nStatus: Pending\n\nWe use C.\n",
                "sha256:9eec6ca1807d19407a3d68cf3b80ce515d66784dc8fa0ad8d6158bc1da191c10"},
           Case{"# Start\n\nStatus: accepted\n\nWe start.\n",
                "sha256:b9570a822403b592e483bbc7530c4e9058593997d9a6e71244bf071f8f155e3b"},
           Case{"---\nid: ADR-1\ntitle: Choice 1\nstatus: accepted\n---\n# Choice 1\n\n## Rationale\n\nIt is "
                "small.\n",
                "sha256:c7497009cb73fe371f479128a42e07ea5b53833adde5f0398efbea06a315463d"},
           Case{"---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n",
                "sha256:b2d315453ab53475bbb26003957be1c0dbe6f71bd0f14e05adbbeda076b405d9"},
           Case{"---\nid: D-3\nstatus: accepted\npaths: [src/api/**]\n---\n# Use C\n\nC.\n",
                "sha256:cd054ddebec5e6c95620e1fc607ef0a58e9d46dd83768013f64720e2fd8b5833"},
           Case{"---\nid: ADR-2\nstatus: accepted\naffected_keys: [\"*\"]\n---\n# Use Rust\n\nWe use Rust.\n",
                "sha256:5a10b1b3b893d9d42c6e40c52869c3c16d2ed74bc2b3216751f125323a2d175d"},
           Case{"---\nid: ADR-3\nstatus: proposed\n---\n# Use Go\n\nMaybe Go.\n",
                "sha256:5c71f39c0a91a67e407c27c11752a5fbdc2a2fc556fadde4de5930ce9eb5da46"},
           Case{"---\nstatus: accepted\naffected_keys: [\"SVC-1\"]\n---\n# Use option 1\n\n## Decision\n\n"
                "We use option 1 for every table we add.\n",
                "sha256:3c7fad9567d904859292d3a2e2b7e598ab7a39c2bc7ad5b9e4c7d5f62a2ce6cb"},
           Case{"---\nstatus: accepted\npaths: [\"src/api/**\"]\n---\n# Use REST\n\nThe API speaks REST.\n",
                "sha256:ee9e88a5c5a8e9d8020955758f3492397db1eb443f9d3b425bcee5f8d4b7a6c0"},
           Case{"---\nid: ADR-7\n---\n# ADR 7\n## Decision\nUse X.\n### Details\nMore.\n## Context\nWhy.\n",
                "sha256:2de38cd3b21565945bc769e1242bc727bf2db9ee3994d6aa95feb8867e7c8825"},
           Case{"# T\n- **状态**：已拒绝\n",
                "sha256:9226c767adb263d01838e5d60ca7a01cd25f5fb6022eab4428919695a6de4aed"},
           Case{"\n", "sha256:5175783d8443c70e439c9345f677665912cf52d27b5cc90d0e616e3b7420f881"},
           // A Status section that agrees with the status line.
           Case{"# Use Y\nStatus: accepted\n\n## Status\n\nAccepted\n\n## Decision\n\nWe use Y.\n",
                "sha256:d80e2a333be1c9a7fd24b180f7ab97205f79e62c721997d1e316cbd7c7d6ed00"},
           Case{"---\nstatus: 已接受\n---\n# Use Y\n\nWe use Y.\n\n## Status\n\n- **Accepted**\n",
                "sha256:b6275feeafce8450210e9a05612f224a958ea11b3cf07844a539e04331f08215"},
           // A Decision heading before a Decision Outcome heading.
           Case{"# Use X\n\n## Decision\n\nWe use X.\n\n## Decision Outcome\n\nChosen option: X.\n",
                "sha256:a5958df5bce41db99241884a8613e4fd049cd029cef527361cf86286ce1926f2"},
       }) {
    // A mismatch tells only that some field differs. The document is printed with it, so the
    // record can be compared field by field.
    EXPECT_EQ(record_digest(c.text), c.digest) << c.text;
  }
}

// Builds an adopted ADR-1 whose record differs between calls only in version, content fingerprint
// and body. Doubled braces are fmt's escape for the literal ones of the YAML flow mappings. The
// body follows the closing line directly, so it is exactly the part the fingerprint takes as the
// body.
std::string adopted(std::string_view body, int version, std::string_view fingerprint) {
  return fmt::format(
      "---\nid: ADR-1\nstatus: accepted\nadoption:\n  version: {}\n  request_key: r1\n"
      "  actor: {{host: h, subject: s, origin: human}}\n  reason: ok\n"
      "  candidate: {{source_id: {}, external_key: ADR-1, source_fingerprint: \"sha256:{}\"}}\n"
      "  supersedes: null\n  content_fingerprint: \"{}\"\n---\n{}",
      version, testing::kSourceId, std::string(64, 'a'), fingerprint, body);
}

TEST(DecisionDocuments, AdoptionHoldsOnlyForItsOwnContent) {
  std::string body = "# ADR 1\nWe adopt it.\n";
  // The recorded fingerprint "x" does not matter here, since the adoption entry is left out of the
  // computation. That is what lets the test compute the right value first and then build a
  // document that records it.
  auto fingerprint = adoption_content_fingerprint(adopted(body, 1, "x"));
  ASSERT_TRUE(fingerprint) << fingerprint.error().display();
  // Status and adoption are outside the fingerprint, so it is stable across adoption.
  EXPECT_EQ(*fingerprint, *adoption_content_fingerprint(adopted(body, 1, "y")));

  std::vector<std::string> warnings;
  // With the recorded value equal to the computed one and version 1, the adoption holds: the
  // declared status stands and no warning is raised.
  EXPECT_EQ(decision_of(adopted(body, 1, *fingerprint), &warnings).status, DecisionStatus::Accepted);
  EXPECT_TRUE(warnings.empty());

  // The fingerprint is still that of the old body, so it no longer matches. The status falls back
  // to Unknown although the front matter still says accepted.
  core::Decision edited =
      decision_of(adopted("# ADR 1\nWe adopt something else.\n", 1, *fingerprint), &warnings);
  EXPECT_EQ(edited.status, DecisionStatus::Unknown);
  // Here body and fingerprint match and only the version differs from 1, which is enough to lose
  // the adopted status.
  core::Decision v2 = decision_of(adopted(body, 2, *fingerprint), &warnings);
  EXPECT_EQ(v2.status, DecisionStatus::Unknown);
  // The list is that of the version 2 document alone, because decision_of replaced the one from
  // the edited body. The status warning ends right after the quoted word here, without the hint on
  // where a status is read that follows it in other documents.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "adoption content or object identity changed; explicit review of this version is required",
                "decision status unresolved: \"accepted\""}));

  // decision_front_matter has its own messages for an empty or unclosed text, distinct from those
  // of parse. It also demands a front matter: a first line with a blank before the dashes does not
  // open one and is refused as MutationUnsupported.
  EXPECT_EQ(decision_front_matter("").error().text, "empty decision");
  EXPECT_EQ(decision_front_matter(" ---\n---\n").error().kind, core::ErrorKind::MutationUnsupported);
  EXPECT_EQ(decision_front_matter("---\nid: 1\n").error().text, "unterminated decision metadata");
  // A line of three dots closes the block as well as dashes do. The opening line takes bytes 0 to
  // 3, so the content starts at 4; "id: a" with its line break is 6 bytes and ends at 10; the
  // closing line with its break is 4 more and ends at 14, where the body begins.
  auto bounds = decision_front_matter("---\nid: a\n...\nbody");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->content_start, 4u);
  EXPECT_EQ(bounds->content_end, 10u);
  EXPECT_EQ(bounds->closing_end, 14u);
}

}  // namespace
}  // namespace kiv::source::decisions
