// SPDX-License-Identifier: MIT
// What the command lines of qxfpack and qxfunpack share: how options are
// told from operands, the answers to --help and --version, and how a name
// is shown on a terminal.
#ifndef QXF_CLI_H
#define QXF_CLI_H

#include <cstddef>
#include <string_view>

#include "qxfcore.h"

namespace qxf::cli {

// One row of a program's failure table: the failure it is for, its exact
// message (a printf format taking the operand where it has one) and the
// exit status.
template <class E>
struct FailureRow {
    E failure;
    const char* message;
    int status;
};

// Whether the table holds one row for each failure up to last, row i for
// failure i, so that a failure is its own index.
template <class E, std::size_t N>
constexpr bool rows_in_order(const FailureRow<E> (&table)[N], E last)
{
    if (N != std::size_t(last) + 1)
        return false;
    for (std::size_t i = 0; i < N; ++i)
        if (std::size_t(table[i].failure) != i)
            return false;
    return true;
}

// Writes message to err in one write, with operand at its "%s" (a message
// has one at most), shown as show_name shows a name: an operand may come
// from the command line, or from a list, and hold any byte.
void say(int err, const char* message, std::string_view operand);

// Prints message, with operand for its "%s", on standard error as say does
// and ends the process at once with status: other threads may be inside
// stdio or at work, so without the exit handlers.
[[noreturn]] void fail_with(const char* message, int status, const char* operand);

// Prints usage, or the program's name and version, on standard output and
// ends the run with 0; where that write fails, with that failure's message
// and status.
[[noreturn]] void answer_help(const char* usage, const char* write_message, int write_status);
[[noreturn]] void answer_version(const char* program, const char* write_message, int write_status);

// A command line taken as GNU programs take it: every argument before "--"
// that begins with '-' and is longer than "-" is an option, wherever it
// stands; the first "--" ends the options and is dropped.
struct ArgScan {
    int argc = 0;
    char** argv = nullptr;
    int next = 1;
    bool options_ended = false;
};

// One argument: an option, or an operand.
struct Arg {
    const char* option = nullptr;        // the whole argument, when it is an option
    std::string_view name;               // the option up to any '='
    const char* inline_value = nullptr;  // after the '=' of "--name=VALUE", or null
    const char* operand = nullptr;       // when it is an operand
};

// Whether any argument is an option, or "--": without one, a program keeps
// its plain operand rules.
bool uses_options(int argc, char** argv);

// Takes the next argument; false when none is left.
bool next_arg(ArgScan& scan, Arg& arg);

// The value of an option that takes one: the rest of "--name=VALUE", or
// else the next argument, whatever it looks like; null when there is none.
const char* option_value(ArgScan& scan, const Arg& arg);

// Room for a name with every byte escaped, and its NUL.
inline constexpr std::size_t shown_name_capacity = (name_capacity - 1) * 4 + 1;

// The name as a terminal is shown it: every control byte (below 32, and
// 127, and NUL) as a backslash and three octal digits, in out, which has
// room for 4 * name.size() + 1 bytes; returns the length, before the NUL
// that ends it.
std::size_t show_name(std::string_view name, char* out);

// The same for a record's name, which is shorter than name_capacity.
inline void show_name(const char* name, char (&out)[shown_name_capacity])
{
    std::string_view n(name);
    show_name(n.substr(0, name_capacity - 1), out);
}

}  // namespace qxf::cli

#endif
