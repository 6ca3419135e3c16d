// Test fixture for the kiv-mcp end-to-end checks: creates a project store at
// <root>/.kiv/state.db holding one project row for <root> with the given id,
// as a registered project needs. With "ledger" it also writes a manifest and
// a YAML work ledger (READY ready items, twelve by default: W-01, W-02, ...,
// and B-1, which requires a work item that does not exist) and indexes it.
// With "check" instead of an id it prints, as one JSON line, the store's
// integrity check and the payload member `count` of every "crash.note" event.
// With "session" it starts a session that claims the work item WORK of the project at
// ROOT and prints its id, for the checks of tools that act in a session; with CLIENT and
// CONVERSATION the session is bound to that MCP conversation. With "resume" it resumes
// the session FROM into a successor (bound likewise) and prints the successor's id.
// Usage: kiv_mcp_store_fixture ROOT PROJECT_ID [ledger [READY]] | kiv_mcp_store_fixture ROOT check
//        | kiv_mcp_store_fixture ROOT session WORK [CLIENT CONVERSATION]
// With "end" it ends the session SESSION; with "events" it prints, as one JSON line, the
// revision, type and importance of every event of the project in revision order; with
// "revision" the project's revision. With "older" it takes the store back to the schema before the
// current one, as the release before it left the store; with "schema" it prints the store's schema
// version, read without any opening of the program's (which could upgrade it).
//        | kiv_mcp_store_fixture ROOT resume FROM [CLIENT CONVERSATION]
//        | kiv_mcp_store_fixture ROOT end SESSION | kiv_mcp_store_fixture ROOT events | ROOT revision
//        | kiv_mcp_store_fixture ROOT older | kiv_mcp_store_fixture ROOT schema
// With "older-backup" the backup folder BACKUP is sealed again as the release before this schema
// sealed it: its database at that schema, the manifest naming it.
//        | kiv_mcp_store_fixture BACKUP older-backup
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "older_schema.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/resume/session_resume.hpp"
#include "store/sessions/session_lifecycle.hpp"

namespace {

constexpr std::string_view kManifest =
    "[project]\nname = \"fixture\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
    "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n";

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ledger(int ready) {
  std::string text = "work_items:\n";
  for (int i = 1; i <= ready; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "W-%02d", i);
    text +=
        std::string("  - {id: ") + key + ", title: Item " + key + ", status: ready, acceptance: [Done]}\n";
  }
  text += "  - {id: B-1, title: Blocked, status: ready, acceptance: [Done], depends_on: [GONE-1]}\n";
  return text;
}

int report(const kiv::core::Error& error) {
  std::fprintf(stderr, "%s\n", error.display().c_str());
  return 1;
}

}  // namespace

// The integrity check and the `count` of each crash note, as the crash checks read them.
int check(const std::filesystem::path& root) {
  auto store = kiv::store::opening::open_for_read(root / ".kiv" / "state.db");
  if (!store) return report(store.error());
  auto integrity = store->connection.query_value<std::string>("PRAGMA integrity_check");
  if (!integrity) return report(integrity.error());
  auto notes = store->connection.query(
      "SELECT json_extract(payload_json,'$.count') FROM events WHERE event_type='crash.note' ORDER BY "
      "project_revision");
  if (!notes) return report(notes.error());
  std::string ns;
  while (true) {
    auto row = notes->step();
    if (!row) return report(row.error());
    if (!*row) break;
    auto n = notes->get<int64_t>(0);
    if (!n) return report(n.error());
    if (!ns.empty()) ns += ',';
    ns += std::to_string(*n);
  }
  std::printf("{\"integrity\":\"%s\",\"notes\":[%s]}\n", integrity->c_str(), ns.c_str());
  return 0;
}

struct OpenedProject {
  kiv::store::opening::StoreHandle store;
  std::string id;
  uint64_t revision = 0;
};

kiv::core::Result<OpenedProject> open_project(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(auto store, kiv::store::opening::open_for_write(root / ".kiv" / "state.db"));
  KIV_TRY_ASSIGN(std::string id, store.connection.query_value<std::string>(
                                     "SELECT id FROM projects WHERE root=?1", root.string()));
  KIV_TRY_ASSIGN(const int64_t revision, store.connection.query_value<int64_t>(
                                             "SELECT project_revision FROM projects WHERE id=?1", id));
  return OpenedProject{std::move(store), std::move(id), static_cast<uint64_t>(revision)};
}

std::optional<kiv::core::session::McpSessionBinding> binding_of(int argc, char** argv) {
  if (argc != 6) return std::nullopt;
  return kiv::core::session::McpSessionBinding{argv[4], argv[5]};
}

int start_session(const std::filesystem::path& root, const std::string& work,
                  const std::optional<kiv::core::session::McpSessionBinding>& binding) {
  auto project = open_project(root);
  if (!project) return report(project.error());
  auto started = kiv::store::sessions::start_session(project->store, project->id, project->revision,
                                                     {.agent_id = "fixture-agent",
                                                      .provider = "fixture",
                                                      .model = "fixture-model",
                                                      .work = work,
                                                      .claim = true},
                                                     binding);
  if (!started) return report(started.error());
  std::printf("%s\n", started->session.id.c_str());
  return 0;
}

int resume_session(const std::filesystem::path& root, const std::string& from,
                   const std::optional<kiv::core::session::McpSessionBinding>& binding) {
  auto project = open_project(root);
  if (!project) return report(project.error());
  auto checkpoint = kiv::store::resume::session_with_recovery_checkpoint(project->store, project->id, from);
  if (!checkpoint) return report(checkpoint.error());
  const kiv::store::resume::ResumeRequest request{
      .from_session_id = from,
      .agent = "fixture-agent",
      .provider = "fixture",
      .model = "fixture-model",
      .prepared_context_hash = std::string(64, 'a'),
      .expected_recovery_checkpoint_id =
          *checkpoint ? std::optional<std::string>((*checkpoint)->id) : std::nullopt};
  auto resumed =
      kiv::store::resume::resume_session(project->store, project->id, project->revision, request, binding);
  if (!resumed) return report(resumed.error());
  std::printf("%s\n", resumed->outcome.successor.id.c_str());
  return 0;
}

int end_session(const std::filesystem::path& root, const std::string& session) {
  auto project = open_project(root);
  if (!project) return report(project.error());
  auto ended = kiv::store::sessions::end_session(project->store, project->id, project->revision, session,
                                                 kiv::store::sessions::SessionEndOutcome::Ended);
  if (!ended) return report(ended.error());
  return 0;
}

int list_events(const std::filesystem::path& root) {
  auto store = kiv::store::opening::open_for_read(root / ".kiv" / "state.db");
  if (!store) return report(store.error());
  auto text = store->connection.query_value<std::string>(
      "SELECT json_group_array(json_array(project_revision,event_type,importance)) FROM (SELECT * FROM "
      "events "
      "ORDER BY project_revision,id)");
  if (!text) return report(text.error());
  std::printf("%s\n", text->c_str());
  return 0;
}

int take_back(const std::filesystem::path& root) {
  auto downgraded =
      kiv_e2e::downgrade_store(root / ".kiv" / "state.db", kiv::store::schema::kSchemaVersion - 1);
  if (!downgraded) return report(downgraded.error());
  return 0;
}

int take_backup_back(const std::filesystem::path& backup) {
  const int64_t older = kiv::store::schema::kSchemaVersion - 1;
  const std::filesystem::path database = backup / "runtime" / "state.db";
  auto downgraded = kiv_e2e::downgrade_store(database, older);
  if (!downgraded) return report(downgraded.error());
  const auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  kiv::core::Json manifest = kiv::core::Json::parse(slurp(backup / "snapshot.json"));
  const std::string bytes = slurp(database);
  manifest["database"]["sha256"] = kiv::core::hash::sha256_fingerprint(bytes);
  manifest["database"]["bytes"] = static_cast<uint64_t>(bytes.size());
  manifest["schema_version"] = older;
  manifest["fingerprint"] = "";
  manifest["fingerprint"] = kiv::core::hash::sha256_fingerprint(kiv::core::json::compact(manifest));
  std::filesystem::remove(backup / "snapshot.json");
  write(backup / "snapshot.json", kiv::core::json::compact(manifest));
  return 0;
}

int print_schema(const std::filesystem::path& root) {
  auto c = kiv::store::sqlite::Connection::open((root / ".kiv" / "state.db").string(), SQLITE_OPEN_READONLY);
  if (!c) return report(c.error());
  auto version = c->query_value<int64_t>("PRAGMA user_version");
  if (!version) return report(version.error());
  std::printf("%lld\n", static_cast<long long>(*version));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[2]) == "older")
    return take_back(std::filesystem::canonical(argv[1]));
  if (argc == 3 && std::string_view(argv[2]) == "older-backup")
    return take_backup_back(std::filesystem::canonical(argv[1]));
  if (argc == 3 && std::string_view(argv[2]) == "schema")
    return print_schema(std::filesystem::canonical(argv[1]));
  if (argc == 3 && std::string_view(argv[2]) == "check") return check(std::filesystem::canonical(argv[1]));
  if (argc == 3 && std::string_view(argv[2]) == "events")
    return list_events(std::filesystem::canonical(argv[1]));
  if (argc == 3 && std::string_view(argv[2]) == "revision") {
    auto project = open_project(std::filesystem::canonical(argv[1]));
    if (!project) return report(project.error());
    std::printf("%llu\n", static_cast<unsigned long long>(project->revision));
    return 0;
  }
  if (argc == 4 && std::string_view(argv[2]) == "end")
    return end_session(std::filesystem::canonical(argv[1]), argv[3]);
  if ((argc == 4 || argc == 6) && std::string_view(argv[2]) == "session")
    return start_session(std::filesystem::canonical(argv[1]), argv[3], binding_of(argc, argv));
  if ((argc == 4 || argc == 6) && std::string_view(argv[2]) == "resume")
    return resume_session(std::filesystem::canonical(argv[1]), argv[3], binding_of(argc, argv));
  const bool with_ledger = (argc == 4 || argc == 5) && std::string_view(argv[3]) == "ledger";
  const int ready = argc == 5 ? std::atoi(argv[4]) : 12;
  if ((argc != 3 && !with_ledger) || ready < 1 || ready > 9999) {
    std::fprintf(stderr, "usage: kiv_mcp_store_fixture ROOT PROJECT_ID [ledger [READY]]\n");
    return 2;
  }
  const std::filesystem::path root = std::filesystem::canonical(argv[1]);
  std::filesystem::create_directories(root / ".kiv");
  auto store = kiv::store::opening::open_for_migration(root / ".kiv" / "state.db");
  if (!store) return report(store.error());
  auto inserted = store->connection.execute(
      "INSERT INTO projects(id,external_key,name,root,authority_mode) "
      "VALUES(?1,?1,'fixture',?2,'source_first')",
      std::string(argv[2]), root.string());
  if (!inserted) return report(inserted.error());
  if (!with_ledger) return 0;
  write(root / ".kiv" / "project.toml", std::string(kManifest));
  write(root / "work.yaml", ledger(ready));
  auto manifest = kiv::source::manifest::load_manifest(root);
  if (!manifest) return report(manifest.error());
  auto summary = kiv::source::indexer::refresh_project_sources(*store, root, *manifest,
                                                               kiv::source::indexer::IndexMode::Refresh);
  if (!summary) return report(summary.error());
  if (!summary->ok) {
    std::fprintf(stderr, "the fixture ledger did not index\n");
    return 1;
  }
  return 0;
}
