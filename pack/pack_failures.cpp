// SPDX-License-Identifier: MIT
// The mapping, the reasons and the one exit of pack_failures.h.
#include "pack_failures.h"

#include <cstdlib>

namespace qxf::pack {

// Maps a font file's reason to a Failure, whose row in the failures table then supplies both the
// text to print and the exit status. fail prints through say before it ends the process, while
// failure_reason cuts the same message down for use inside another line.
Failure failure_of(fontfile::Reason reason)
{
    using R = fontfile::Reason;
    switch (reason) {
    case R::none:
        return Failure::none;
    case R::cannot_open:
        return Failure::cannot_open;
    case R::not_seekable:
        return Failure::not_seekable;
    case R::cannot_seek_back:
        return Failure::cannot_seek_back;
    case R::unexpected_eof:
        return Failure::unexpected_eof;
    case R::out_of_memory:
        return Failure::out_of_memory;
    case R::bad_block_header:
        return Failure::bad_block_header;
    case R::eof_within_block:
        return Failure::eof_within_block;
    case R::no_eexec_switch:
        return Failure::no_eexec_switch;
    case R::no_closefile:
        return Failure::no_closefile;
    case R::no_definefont:
        return Failure::no_definefont;
    case R::eexec_too_short:
        return Failure::eexec_too_short;
    case R::bad_charstring_lead:
        return Failure::bad_charstring_lead;
    case R::name_too_long:
        return Failure::name_too_long;
    case R::newline_in_name:
        return Failure::newline_in_name;
    case R::unsafe_name:
        return Failure::unsafe_name;
    }
    // Reached only by a value with no case above; callers take none as success, so a new reason
    // needs its own case.
    return Failure::none;
}

std::string_view failure_reason(Failure failure)
{
    std::string_view message = exit_for(failure).message;
    constexpr std::string_view prefix = "qxfpack: ";
    if (message.starts_with(prefix))
        message.remove_prefix(prefix.size());
    // The prefix is gone by now, so its colon cannot match: "qxfpack: cannot fopen(): %s" gives
    // "cannot fopen()", and a message without this ending stops at its LF.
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
    // _exit runs no atexit handlers and flushes no stdio buffers, so it cannot wait on a stream
    // another thread holds.
    if (ending == Ending::at_once)
        _exit(status);
    std::exit(status);
}

}  // namespace qxf::pack
