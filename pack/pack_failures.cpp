// SPDX-License-Identifier: MIT
// The mappings, the reasons and the one exit of pack_failures.h.
#include "pack_failures.h"

#include <cstdlib>

namespace qxf::pack {

Failure failure_of(PackResult result)
{
    switch (result) {
    case PackResult::ok:
        return Failure::none;
    case PackResult::bad_block_header:
        return Failure::bad_block_header;
    case PackResult::eof_within_block:
        return Failure::eof_within_block;
    case PackResult::no_eexec_switch:
        return Failure::no_eexec_switch;
    case PackResult::no_closefile:
        return Failure::no_closefile;
    case PackResult::no_definefont:
        return Failure::no_definefont;
    case PackResult::eexec_too_short:
        return Failure::eexec_too_short;
    case PackResult::bad_charstring_lead:
        return Failure::bad_charstring_lead;
    }
    return Failure::none;
}

Failure failure_of(NameCheck check)
{
    switch (check) {
    case NameCheck::ok:
        return Failure::none;
    case NameCheck::too_long:
        return Failure::name_too_long;
    case NameCheck::newline:
        return Failure::newline_in_name;
    case NameCheck::unsafe:
        return Failure::unsafe_name;
    }
    return Failure::none;
}

std::string_view failure_reason(Failure failure)
{
    std::string_view message = exit_for(failure).message;
    constexpr std::string_view prefix = "qxfpack: ";
    if (message.starts_with(prefix))
        message.remove_prefix(prefix.size());
    std::size_t end = message.find(": %s");
    if (end == std::string_view::npos)
        end = message.find('\n');
    return message.substr(0, end);
}

void say(int err, Failure failure, const char* operand)
{
    cli::say(err, exit_for(failure).message, operand);
}

void fail(Failure failure, const char* operand, Ending ending, int err)
{
    say(err, failure, operand);
    int status = exit_for(failure).status;
    if (ending == Ending::at_once)
        _exit(status);
    std::exit(status);
}

}  // namespace qxf::pack
