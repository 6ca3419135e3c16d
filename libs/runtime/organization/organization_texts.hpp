// The fixed texts of the organization report and of the diagnoses that fill
// it: report texts, action templates, state texts and gap details. Agents and
// tests compare them byte for byte, so they live in one place.
#pragma once

#include <string_view>

namespace kiv::runtime::organization::texts {

// ---- report texts ---------------------------------------------------------

inline constexpr std::string_view kMinimalStructure =
    "Reuse authoritative material. A small project needs one source-declared goal and work items with id, "
    "title, status, goal, acceptance and next_action. Goals and work_items may share one YAML ledger. Add "
    "plans/milestones only when needed; do not create separate plan/rule files just to satisfy intake.";
inline constexpr std::string_view kSemanticReview =
    "KIV checks declared structure, references and evidence bindings. The Coding Agent must compare user "
    "intent, README, implementation and development history, record its reasoning and sources, and keep "
    "uncertain goals as draft/candidate/needs_confirmation. Ask the user only for intent that cannot be "
    "established. An active/confirmed goal is a source assertion, not proof that KIV understood or approved "
    "the business intent.";
inline constexpr std::string_view kBasisSourceStatus =
    "Source status only; completion reports have not been verified for an explicit source SHA. This is not "
    "a release or business-acceptance decision.";
inline constexpr std::string_view kBasisVerified =
    "Only verified_completed counts hash-verified passing reports covering all current task acceptance for "
    "the explicit source SHA. Source-declared completion remains separate. This does not certify release or "
    "real-client business acceptance.";
inline constexpr std::string_view kBasisOrdinaryPolicy =
    "User confirmations and business checks require matching current policy, acceptance and applied host "
    "receipts. They never count as verified_completed. Other work keeps the strict engineering policy; "
    "changing configuration cannot promote old source declarations.";
inline constexpr std::string_view kGoalConfirmationBasis =
    "source assertion; semantic judgment belongs to the Agent/user";

// ---- action templates -----------------------------------------------------

inline constexpr std::string_view kSourcesInstruction =
    "Inspect the cited files and source errors. Select the authoritative goal/ledger mapping; preserve "
    "existing sources. For a new project, review kiv init before accepting it. Repair unreadable sources in "
    "place and run kiv source reindex.";
inline constexpr std::string_view kSourcesDoneWhen =
    "Sources can be indexed without errors; missing, empty and unreadable sources are distinguished.";
inline constexpr std::string_view kStoreInstruction =
    "Inspect the store with kiv doctor --database-only and repair what it names (file permissions, free "
    "space, a pending runtime restore), or restore .kiv/state.db from a runtime backup. The sources are not "
    "at "
    "fault: do not edit them to work around a store error.";
inline constexpr std::string_view kStoreDoneWhen =
    "kiv doctor reports the database intact and kiv status opens the project.";
inline constexpr std::string_view kUpgradeInstruction =
    "The store is intact at an older schema that this program upgrades in place: follow the gap, which names "
    "what upgrades it. Do not repair or restore it, and do not edit the sources to work around it.";
inline constexpr std::string_view kUpgradeDoneWhen =
    "kiv doctor reports the database intact with no upgrade pending, and kiv status opens the project.";
inline constexpr std::string_view kRebindInstruction =
    "This store records the project for another folder. Follow the gap: where that folder was moved or "
    "renamed to this one, run the kiv doctor repair rebind-root command it names (kiv doctor reports it as "
    "project_root_moved); where it still holds its own store, work there or give this folder a store of its "
    "own as the gap says. Do not edit the sources or the store to work around it.";
inline constexpr std::string_view kRebindDoneWhen = "kiv status opens the project in this folder.";
inline constexpr std::string_view kInitInstruction =
    "This folder has the project's manifest (.kiv/project.toml) but no store of its own, as a fresh clone "
    "has: "
    "run kiv init --accept, which takes up the manifest as it is, creates this folder's store and indexes "
    "the "
    "sources. Do not edit the manifest or the sources first.";
inline constexpr std::string_view kInitDoneWhen = "kiv status opens the project in this folder.";
inline constexpr std::string_view kGoalsInstruction =
    "Use user intent and the listed source material to write the smallest goal description and success "
    "criteria. Record the source/reasoning in its summary. Keep uncertain intent "
    "draft/candidate/needs_confirmation; use active/confirmed only when supported. Reuse existing goals "
    "instead of inventing new ones.";
inline constexpr std::string_view kGoalsDoneWhen =
    "Each executable task links to a clear source-declared active/confirmed goal; unresolved intent remains "
    "visible.";
inline constexpr std::string_view kWorkInstruction =
    "Compare README, existing code, development history and the goal. Turn the next concrete delivery into "
    "work items; link each task using goal/goals, add acceptance and next_action, and preserve known "
    "progress with evidence. A generic intake task is organization work; replace/split proposals into "
    "concrete business tasks before execution.";
inline constexpr std::string_view kWorkDoneWhen =
    "At least one non-intake task has a resolved goal, nonempty acceptance and a concrete next action. Add "
    "plans/milestones only for actual coordination needs.";
inline constexpr std::string_view kDependenciesInstruction =
    "Inspect cited required dependencies and blockers. Repair missing links/cycles and declare actual "
    "prerequisites; do not mark prerequisites completed just to unlock work.";
inline constexpr std::string_view kDependenciesDoneWhen =
    "The selected work has no unresolved required prerequisite or active blocker.";
inline constexpr std::string_view kEvidenceInstruction =
    "Review the original completion claim and its actual reports. Bind every acceptance criterion to a "
    "passing report for the intended source SHA; source status and evidence level alone do not prove "
    "completion. Recheck with an explicit source SHA.";
inline constexpr std::string_view kEvidenceDoneWhen =
    "Each criterion is covered by a current, hash-verified report at the required evidence level; no "
    "business or release gate is inferred.";
inline constexpr std::string_view kRecheckInstruction =
    "Run kiv intake inspect --json after source edits. Follow remaining actions until the intended work "
    "appears in executable_work; review its context before claiming it. Do not treat draft generation as "
    "completion.";
inline constexpr std::string_view kRecheckDoneWhen =
    "The fresh diagnosis resolves the selected work's structural gaps. Semantic uncertainties are resolved "
    "or explicitly deferred to unaffected work.";

// ---- state next actions ---------------------------------------------------

inline constexpr std::string_view kNextNotInitialized =
    "Preview kiv init, reuse existing sources, then accept the reviewed mapping. Initialization establishes "
    "sources, not business readiness.";
inline constexpr std::string_view kNextSourceUnreadable =
    "Repair the source/manifest/cache error first; do not replace unreadable authority with an empty ledger. "
    "Reindex and run kiv intake inspect.";
inline constexpr std::string_view kNextStoreUnreadable =
    "The project store cannot be read; the sources are not at fault. Inspect it with kiv doctor, repair or "
    "restore .kiv/state.db, then run kiv intake inspect.";
inline constexpr std::string_view kNextStoreOutdated =
    "The project store is intact at an older schema; neither the store nor the sources are at fault. Run the "
    "step the gap names, which upgrades it in place, then retry; do not repair or restore it.";
inline constexpr std::string_view kNextStoreBusy =
    "An offline restore or recovery holds the project store; neither the store nor the sources are at "
    "fault. Wait until it ends, then retry; do not start a recovery or another restore meanwhile.";
inline constexpr std::string_view kNextRecordedElsewhere =
    "The store belongs to this project at another folder; the sources are not at fault. Follow the gap: "
    "rebind a moved folder with the kiv doctor repair rebind-root command it names, then run kiv status.";
inline constexpr std::string_view kNextRecordedCopy =
    "The store belongs to this project at another folder, which still holds it: this folder is a copy, and "
    "the sources are not at fault. Follow the gap: work in that folder, or give this one a store of its own "
    "as the gap says, then run kiv status.";
// Added after the state of a store recorded for another folder, which the state's name alone misreads.
inline constexpr std::string_view kRecordedElsewhereState =
    " (the store records this project for another folder; the sources are readable)";
inline constexpr std::string_view kNextStoreMissing =
    "The project's manifest is here but its store is not (a fresh clone): run kiv init --accept to take up "
    "the "
    "committed manifest, then run kiv status.";
inline constexpr std::string_view kNextNeedsOrganization =
    "Follow actions in order; organize known facts and keep uncertain intent explicit. Recheck with kiv "
    "intake inspect after editing the authoritative sources.";
inline constexpr std::string_view kNextReady =
    "Select an executable_work item, inspect its work context and claim ownership before execution. Findings "
    "on other items remain open.";
inline constexpr std::string_view kNextBlocked =
    "The work structure is present, but prerequisites or blockers prevent execution. Resolve the cited "
    "dependencies and recheck.";
inline constexpr std::string_view kNextAwaitingVerification =
    "Source tasks are marked completed, but project completion is unverified. Supply current acceptance "
    "reports and an explicit source SHA to kiv intake inspect --source-sha <sha>.";
inline constexpr std::string_view kNextCompleted =
    "All non-cancelled ledger work has matching passing acceptance reports for the explicit source SHA. "
    "Check the project's separate release/business-acceptance gates before delivery claims.";
inline constexpr std::string_view kNextCompletedUnderPolicy =
    "The current work scope is complete under its explicit policies. User confirmations and business checks "
    "are separate from engineering verification; inspect each confirmation's actor, basis, artifacts and "
    "policy version.";
inline constexpr std::string_view kNextClosedWithoutCompletion =
    "The ledger contains cancelled work or cancelled required scope; this is not a completed project. "
    "Clarify remaining scope before selecting new work.";

// ---- intake guidance gap details ----------------------------------------

inline constexpr std::string_view kOnboardingPreviewDetail =
    "Source inventory is a preview; no business readiness or completion is inferred.";
inline constexpr std::string_view kAreaMissingDetail =
    "No authoritative source was identified. Review existing material before adopting a proposed intake "
    "source.";
inline constexpr std::string_view kAuthorityAmbiguousDetail =
    "Several authority candidates exist. Select the actual authority in the draft mapping; do not combine "
    "conflicting goals or progress silently.";

// ---- diagnosis gap details ------------------------------------------------

inline constexpr std::string_view kRulesSourceMissingDetail =
    "The preserved standard context profile requires a rules source. Provide the real source, or explicitly "
    "select context_profile = minimal in the manifest for a project without one; configured rules remain "
    "mandatory.";
inline constexpr std::string_view kSourceUnreadableDetail =
    "Source refresh/verification is incomplete; retained projections are not current authority. Inspect "
    "source_issues.";
inline constexpr std::string_view kGoalMissingDetail =
    "No primary goal is projected. Reuse an existing goal source or add goals to the primary YAML ledger.";
inline constexpr std::string_view kGoalUnconfirmedDetail =
    "Goal is a draft, unknown, stale, empty or an intake placeholder. Preserve uncertain intent and record "
    "its "
    "source before declaring it active.";
inline constexpr std::string_view kNoWorkDetail =
    "No work is projected. This is not evidence that all project work is complete; establish the current "
    "scope and its next delivery.";
inline constexpr std::string_view kGoalWorkMissingDetail =
    "This goal has no non-cancelled work association. Define its remaining delivery or record a "
    "source-backed "
    "scope decision before claiming project completion.";
inline constexpr std::string_view kWorkStatusUnmappedDetail =
    "The source status has no confirmed interpretation. Configure sources.options.status_map in "
    ".kiv/project.toml, retaining the original ledger vocabulary, then reindex. For first intake use init "
    "--status-map SOURCE=CANONICAL. Do not infer completion from an unknown value.";
// "Missing or invalid: " and the missing field names joined by ", ".
inline constexpr std::string_view kWorkStructurePrefix = "Missing or invalid: ";
inline constexpr std::string_view kWorkGoalMissingDetail =
    "Link this work to its goal using goal/goals in YAML or a goal column in the Markdown table. Do not "
    "infer "
    "a business relationship from filenames.";
// "Goal {} is missing, ..." with the linked goal key.
// Put after the goal_work_missing detail, with the goal's key as a ledger writes it.
inline constexpr std::string_view kGoalLinkFormat = "Link a work item to it with goal: {}.";
// Put after the work_goal_unresolved detail of a key that names no primary goal.
inline constexpr std::string_view kGoalKeyToWriteFormat = " Write the goal's exact key, e.g. goal: {}.";
inline constexpr std::string_view kWorkGoalUnresolvedFormat =
    "Goal {} is missing, non-primary, unconfirmed or already finished while this work remains open.";
inline constexpr std::string_view kIntakeWorkOnlyDetail =
    "This task organizes the project. Complete the organization and create concrete delivery work; an intake "
    "task is not business execution readiness.";
// With the item's milestone.
inline constexpr std::string_view kPlanReferenceUnresolvedFormat =
    "Declared milestone {} is missing or stale; reuse its actual plan source or correct the reference.";
inline constexpr std::string_view kBusinessWorkMissingDetail =
    "Only intake work is present. Organizing a baseline does not establish the business delivery scope; add "
    "the actual delivery work before claiming project completion.";
// The title of the goal an intake source proposes before any real goal is known.
inline constexpr std::string_view kIntakePlaceholderGoalTitle = "Establish a verified project baseline";

// ---- completion classification gap details -------------------------------

inline constexpr std::string_view kConfirmationStructureDetail =
    "Current structural gaps prevent counting this confirmation.";
inline constexpr std::string_view kNotCheckedDetail =
    "Not checked in this query: no explicit source SHA was supplied. This is neither a verification failure "
    "nor proof of completion. Inspect the original report and its recorded source version; never fill "
    "historical evidence with current HEAD.";
inline constexpr std::string_view kCheckBlockedDetail =
    "Verification was requested but structural gaps prevent checking this completion. Resolve the cited gaps "
    "and recheck the explicit source version.";

}  // namespace kiv::runtime::organization::texts
