// The proposal project of the application tests: an approved field update of
// W-1, and what an application killed right after recording its start leaves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "runtime/testing/proposal_project.hpp"
#include "source/yaml_mutation/source_write.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/records/proposal_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::testing {

// Leaves a test where an application stood once its start was recorded and nothing more had been
// done. approved() takes a proposal through its reviews and returns the id that start_attempt()
// needs. That method prepares the edit from the active source, puts snapshots and plan into a
// folder named by the plan's id, and then records the start. The two free functions move whole
// files as raw bytes.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string, just as an empty file does.
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream is destroyed when this statement ends, so the file is flushed and closed
  // before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ApplicationProject : public ProposalProject {
 protected:
  std::filesystem::path ledger() { return project.root() / "work.yaml"; }
  std::filesystem::path mutations() { return project.root() / ".kiv" / "mutations"; }

  std::string approved() {
    const std::string id = proposed();
    // Submit comes before Approve; a failed review marks the test but the id is still returned.
    EXPECT_TRUE(review(id, proposal::ReviewAction::Submit));
    EXPECT_TRUE(review(id, proposal::ReviewAction::Approve));
    return id;
  }

  // The snapshots and plan of a prepared write, and its recorded start; the ledger stays as it was.
  struct Started {
    core::mutation::MutationWritePlan plan;
    std::string before;
    std::string after;
  };
  Started start_attempt(const std::string& id) {
    store::mutation::MutationProposal proposal = stored(id);
    auto source = store::sources::find_active_source(project.store, project_id, proposal.source_id);
    EXPECT_TRUE(source);
    // EXPECT_TRUE does not leave the method, so this return keeps the code below from
    // dereferencing a missing source.
    if (!source) return {};
    auto keys = store::sources::list_source_object_keys(project.store, *source);
    EXPECT_TRUE(keys);
    source::yaml_mutation::KnownIds known;
    // Without keys the preparation still runs, with no known ids.
    if (keys)
      for (auto& [key, value] : *keys)
        known.emplace(source::projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second},
                      value);
    auto prepared = source::yaml_mutation::prepare_yaml_mutation(
        project.root().string(), *source, store::records::core_proposal(proposal), known);
    EXPECT_TRUE(prepared) << prepared.error().display();
    if (!prepared) return {};
    const std::filesystem::path directory = mutations() / prepared->plan.id;
    std::filesystem::create_directories(directory);
    // The files are written before the start is recorded, so a recorded start finds its snapshots
    // and plan on disk.
    write_file(directory / "before.yaml", prepared->before.bytes);
    write_file(directory / "after.yaml", prepared->after.bytes);
    write_file(directory / "plan.json", core::codec::to_pretty_text(prepared->plan));
    auto started = store::mutation_apply::start_application(project.store, project_id, revision(), id,
                                                            prepared->plan, "alice", "Started elsewhere");
    EXPECT_TRUE(started) << started.error().display();
    return {prepared->plan, prepared->before.bytes, prepared->after.bytes};
  }
};

}  // namespace kiv::runtime::testing
