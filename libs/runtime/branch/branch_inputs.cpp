#include "runtime/branch/branch_inputs.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::branch::BranchCloseArgs;
using runtime::branch::BranchCreateArgs;
using runtime::branch::BranchDeltaArgs;
using runtime::branch::BranchListArgs;
using runtime::branch::BranchShowArgs;
using runtime::branch::BranchSwitchArgs;

KIV_RECORD_LAYOUT(BranchCreateArgs,
                  .fields = {field<&R::name>(), field<&R::parent>(), field<&R::git_ref>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(BranchListArgs, .fields = {field<&R::status>(), field<&R::offset>().defaulted(),
                                             field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(BranchCloseArgs,
                  .fields = {field<&R::reference>(), field<&R::input>(), field<&R::into>().defaulted(),
                             field<&R::actor>(), field<&R::reason>(), field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(BranchSwitchArgs, .fields = {field<&R::reference>(), field<&R::actor>(),
                                               field<&R::reason>(), field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(BranchShowArgs, .fields = {field<&R::reference>(), field<&R::close_plan>().defaulted()});

KIV_RECORD_LAYOUT(BranchDeltaArgs,
                  .fields = {field<&R::reference>(), field<&R::work>(), field<&R::session, AsUlid>(),
                             field<&R::agent>(), field<&R::event_limit>().defaulted(),
                             field<&R::entity_limit>().defaulted()});

}  // namespace kiv::core::codec
