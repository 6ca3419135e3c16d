# Faults a writer's author could make, each written into a copy of a real writer (or of the header that lists the
# writers) by cmake/expect_compile_refusal.cmake, which passes only where the compiler refuses the copy, in every
# build, with the messages below: each names the hook, the step or the writer. libs/runtime/CMakeLists.txt makes
# one CTest entry of each, kiv_runtime_refuses_<fault>.
set(writer_faults misspelt_hook unbound_hook steps_out_of_order unknown_phase writer_without_doctor_row)

# A hook misspelt in the document writer's table names no member of the table.
set(fault_misspelt_hook_file libs/runtime/document/document_writer.cpp)
set(fault_misspelt_hook_find [=[.before_receipt = &before_receipt,]=])
set(fault_misspelt_hook_replace [=[.before_reciept = &before_receipt,]=])
set(fault_misspelt_hook_expect "has no non-static data member named 'before_reciept'")

# The document writer's check under its locks left out of its table: its default, which checks nothing, would run.
set(fault_unbound_hook_file libs/runtime/document/document_writer.cpp)
set(fault_unbound_hook_find [=[.before_receipt = &before_receipt,]=])
set(fault_unbound_hook_replace "")
set(fault_unbound_hook_expect
    "In instantiation of 'class kiv::runtime::mutation::Protocol<kiv::runtime::document::DocumentWriter>'"
    "the writer has a member named as the hook before_receipt, which its kHooks leaves unbound")

# The document writer's two steps in the wrong order: its index would run before its write.
set(fault_steps_out_of_order_file libs/runtime/document/document_writer.cpp)
set(fault_steps_out_of_order_find [=[
        {mutation::kPhasePrepared, mutation::kPhaseApplied, &write_document},
        {mutation::kPhaseApplied, mutation::kPhaseCompleted, &index_document}};]=])
set(fault_steps_out_of_order_replace [=[
        {mutation::kPhaseApplied, mutation::kPhaseCompleted, &index_document},
        {mutation::kPhasePrepared, mutation::kPhaseApplied, &write_document}};]=])
set(fault_steps_out_of_order_expect
    "AStepThatDoesNotStartWhereTheOneBeforeItEnded<kiv::runtime::document::DocumentWriter, 0, kiv::runtime::mutation::step_checks::Phase<7>[{]\"applied\"[}], kiv::runtime::mutation::step_checks::Phase<8>[{]\"prepared\"[}]>"
    "a writer's steps stand out of order")

# The organization change recording a phase its receipts never hold (kPhases: prepared, completed): its own reader
# would refuse the receipt the step leaves.
set(fault_unknown_phase_file libs/runtime/organization_change/organization_change.cpp)
set(fault_unknown_phase_find [=[
        {mutation::kPhasePrepared, mutation::kPhaseCompleted, &write_ledger}};]=])
set(fault_unknown_phase_replace [=[
        {mutation::kPhasePrepared, mutation::kPhaseApplied, &write_ledger},
        {mutation::kPhaseApplied, mutation::kPhaseCompleted, &write_ledger}};]=])
set(fault_unknown_phase_expect
    "APhaseItsWriterDoesNotKnow<kiv::runtime::organization_change::[{]anonymous[}]::Writer, 0, kiv::runtime::mutation::step_checks::Phase<7>[{]\"applied\"[}]>"
    "a step names a phase that is not among its writer's kPhases")

# A writer added to the doctor's list without its row in the doctor's table.
set(fault_writer_without_doctor_row_file libs/runtime/mutation/writer_hooks.hpp)
set(fault_writer_without_doctor_row_compile libs/runtime/doctor/internal/receipt_checks.cpp)
set(fault_writer_without_doctor_row_find "X(OrganizationChange)\n")
set(fault_writer_without_doctor_row_replace "X(OrganizationChange) \\\n  X(AnotherWriter)\n")
set(fault_writer_without_doctor_row_expect
    "the doctor's writer table [(]kWriterFindings[)] has no row for the writer AnotherWriter")
