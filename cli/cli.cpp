// SPDX-License-Identifier: MIT
// The shared command-line answers and name display of cli.h.
#include "cli.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysio.h"

namespace qxf::cli {

namespace {

[[noreturn]] void answer(const char* text, std::size_t length, const char* write_message,
                         int write_status)
{
    // The write's result is checked here, before exiting, so that help or version text that could
    // not be written does not end the run with 0.
    if (!sysio::write_bytes(STDOUT_FILENO, text, length)) {
        std::fputs(write_message, stderr);
        std::exit(write_status);
    }
    std::exit(0);
}

}  // namespace

// Splits message around its first "%s" and never runs it through printf, so any other '%' in it is
// printed as it stands.
void say(int err, const char* message, std::string_view operand)
{
    const char* at = std::strstr(message, "%s");
    if (!at) {
        sysio::write_bytes(err, message, std::strlen(message));
        return;
    }
    // A record's name fits on the stack; an operand from the command line
    // may be far longer.
    char room[512];
    // The worst case, each byte shown as four, plus the NUL: 127 bytes need 509 and stay in room,
    // 128 need 513 and go to the heap.
    std::size_t need = 4 * operand.size() + 1;
    char* shown = need <= sizeof room ? room : static_cast<char*>(std::malloc(need));
    std::size_t length = 0;
    if (shown) {
        length = show_name(operand, shown);
    } else {
        shown = room;  // no room for it: as much of it as the stack holds
        length = show_name(operand.substr(0, (sizeof room - 1) / 4), shown);
    }
    iovec parts[] = {
        {const_cast<char*>(message), std::size_t(at - message)},
        {shown, length},
        {const_cast<char*>(at + 2), std::strlen(at + 2)},
    };
    sysio::write_all(err, parts, 3);
    if (shown != room)
        std::free(shown);
}

// operand must be a C string even when message has no "%s", because the string_view made from it
// measures its length.
void fail_with(const char* message, int status, const char* operand)
{
    say(STDERR_FILENO, message, operand);
    _exit(status);
}

void answer_help(const char* usage, const char* write_message, int write_status)
{
    answer(usage, std::strlen(usage), write_message, write_status);
}

void answer_version(const char* program, const char* write_message, int write_status)
{
    char version[64];
    int n = std::snprintf(version, sizeof version, "%s %s\n", program, QXF_VERSION);
    answer(version, std::size_t(n), write_message, write_status);
}

namespace {

bool looks_like_option(const char* arg)
{
    return arg[0] == '-' && arg[1] != 0;
}

}  // namespace

bool uses_options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (looks_like_option(argv[i]))
            return true;  // "--" too
    return false;
}

bool next_arg(ArgScan& scan, Arg& arg)
{
    // Clears what the previous argument left, since callers tell an option from an operand by
    // which pointer is set.
    arg = {};
    if (scan.next >= scan.argc)
        return false;
    const char* a = scan.argv[scan.next++];
    // Only the first "--" is dropped: "-- -x --" yields the operands "-x" and "--".
    if (!scan.options_ended && std::strcmp(a, "--") == 0) {
        scan.options_ended = true;
        return next_arg(scan, arg);
    }
    if (scan.options_ended || !looks_like_option(a)) {
        arg.operand = a;
        return true;
    }
    arg.option = a;
    // Only a "--" option is split, at its first '=': "--a=b=c" has the value "b=c", while "-a=b"
    // is all name. "--a=" has an empty value, not a null one, so option_value does not take the
    // next argument.
    const char* equals = a[1] == '-' ? std::strchr(a, '=') : nullptr;
    arg.name = equals ? std::string_view(a, std::size_t(equals - a)) : std::string_view(a);
    arg.inline_value = equals ? equals + 1 : nullptr;
    return true;
}

const char* option_value(ArgScan& scan, const Arg& arg)
{
    if (arg.inline_value)
        return arg.inline_value;
    if (scan.next >= scan.argc)
        return nullptr;
    // Stepping past the value keeps next_arg from reading it again; a "--" taken here does not end
    // the options.
    return scan.argv[scan.next++];
}

std::size_t show_name(std::string_view name, char* out)
{
    std::size_t o = 0;
    for (char byte : name) {
        // Where char is signed, bytes from 128 up would be negative and pass the test for below
        // 32.
        auto c = static_cast<unsigned char>(byte);
        if (c < 32 || c == 127) {
            out[o++] = '\\';
            // Three octal digits, high to low: 27 becomes \033 and 127 becomes \177. A backslash
            // in the name is not escaped itself.
            out[o++] = char('0' + (c >> 6));
            out[o++] = char('0' + (c >> 3 & 7));
            out[o++] = char('0' + (c & 7));
        } else {
            out[o++] = char(c);
        }
    }
    out[o] = 0;
    return o;
}

}  // namespace qxf::cli
