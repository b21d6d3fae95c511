// SPDX-License-Identifier: MIT
// The mappings and the one exit of unpack_failures.h.
#include "unpack_failures.h"

namespace qxf::unpack {

Failure failure_of(UnpackStatus status)
{
    switch (status) {
    case UnpackStatus::ok:
        return Failure::none;
    case UnpackStatus::incomplete_plain:
        return Failure::incomplete_plain;
    case UnpackStatus::bad_charstring_lead:
        return Failure::bad_charstring_lead;
    case UnpackStatus::plain_too_short:
        return Failure::plain_too_short;
    // Has no failure of its own, so it ends as "error writing outfile", status 11.
    case UnpackStatus::block_too_long:
        return Failure::error_writing;
    }
    // Reached only by a value with no case above, which then counts as no failure.
    return Failure::none;
}

Failure failure_of(HeaderStep step)
{
    switch (step) {
    case HeaderStep::not_qxf:
        return Failure::not_qxf;
    case HeaderStep::incomplete_len:
        return Failure::incomplete_len;
    case HeaderStep::incomplete_name:
        return Failure::incomplete_name;
    case HeaderStep::name_too_long:
        return Failure::name_too_long;
    // Every other step gives none, so none alone does not tell the caller which step was reached.
    default:
        return Failure::none;
    }
}

bool fails_alone(Failure failure)
{
    switch (failure) {
    case Failure::cannot_rewrite:
    case Failure::incomplete_plain:
    case Failure::error_writing:
    case Failure::bad_charstring_lead:
    case Failure::plain_too_short:
    case Failure::unsafe_name:
        return true;
    default:
        return false;
    }
}

bool names_its_record(Failure failure)
{
    // A cut body is the stream's failure, yet its record's path is already known.
    return fails_alone(failure) || failure == Failure::truncated_body;
}

std::string_view failure_reason(Failure failure)
{
    std::string_view message = exit_for(failure).message;
    constexpr std::string_view prefix = "qxfunpack: ";
    // The error_reading message has no such prefix and stays whole.
    if (message.starts_with(prefix))
        message.remove_prefix(prefix.size());
    // "qxfunpack: incomplete len\n" gives "incomplete len"; without an LF, find returns npos and
    // substr keeps the rest. A %s stays unfilled.
    return message.substr(0, message.find('\n'));
}

void fail(Failure failure, const char* operand)
{
    const cli::FailureRow<Failure>& f = exit_for(failure);
    // Passes one operand, so rows with "%s: %.*s", such as record_failed, do not fit here.
    cli::fail_with(f.message, f.status, operand);
}

}  // namespace qxf::unpack
