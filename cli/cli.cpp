// SPDX-License-Identifier: MIT
// The shared command-line answers and name display of cli.h.
#include "cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysio.h"

namespace qxf::cli {

namespace {

// Ends the process on both paths, so a caller needs no return after it.
[[noreturn]] void answer(const char* text, std::size_t length, const char* write_message,
                         int write_status)
{
    if (!sysio::write_bytes(STDOUT_FILENO, text, length)) {
        std::fputs(write_message, stderr);
        std::exit(write_status);
    }
    std::exit(0);
}

}  // namespace

void fail_with(const char* message, int status, const char* operand)
{
    // The message itself is the format; one without "%s" leaves operand as a surplus argument,
    // which printf ignores.
    std::fprintf(stderr, message, operand);
    _exit(status);
}

void answer_help_or_version(int argc, char** argv, const char* program, const char* usage,
                            const char* write_message, int write_status)
{
    if (argc != 2)
        return;
    if (std::strcmp(argv[1], "--help") == 0)
        answer(usage, std::strlen(usage), write_message, write_status);
    if (std::strcmp(argv[1], "--version") == 0) {
        char version[64];
        // n is the untruncated length, so program and QXF_VERSION together must stay within 61
        // characters to fit with the space, newline and NUL.
        int n = std::snprintf(version, sizeof version, "%s %s\n", program, QXF_VERSION);
        answer(version, std::size_t(n), write_message, write_status);
    }
}

std::size_t show_name(std::string_view name, char* out)
{
    std::size_t o = 0;
    for (char byte : name) {
        // Unsigned, or bytes from 128 up could compare as negative and be escaped; they pass
        // through unchanged, as does a backslash.
        auto c = static_cast<unsigned char>(byte);
        if (c < 32 || c == 127) {
            out[o++] = '\\';
            // Escape (27) gives 0, 3, 3, shown as \033; 127 gives \177.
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
