// SPDX-License-Identifier: MIT
// The shared pieces of program_cases.h.
#include "program_cases.h"

#include <gtest/gtest.h>

#include <regex>

namespace cli {

std::string record(const std::string& name, const std::string& body)
{
    // The length counts the body's bytes alone, not this line: record("a", "xyz") gives "%!qxf 3
    // a", LF, "xyz".
    return "%!qxf " + std::to_string(body.size()) + " " + name + "\n" + body;
}

std::string info(const std::string& name, std::size_t length)
{
    return "extracting filename=(" + name + ") from_len=" + std::to_string(length) + "\n";
}

std::ostream& operator<<(std::ostream& o, const Outcome& r)
{
    o << "status " << r.status << ", " << r.out.size() << " bytes out, " << r.left
      << " left, err \"" << r.err.substr(0, 400) << "\", files:";
    for (const auto& [name, content] : r.files)
        o << " " << name << "(" << content.size() << ")";
    return o;
}

namespace {

// A temporary's name holds the process id: the same name from any run.
std::string without_pid(const std::string& name)
{
    // Static, so the pattern is compiled once; ".qxfunpack-4711-x" becomes ".qxfunpack-PID-x".
    static const std::regex pid(R"(\.qxfunpack-[0-9]+-)");
    return std::regex_replace(name, pid, ".qxfunpack-PID-");
}

}  // namespace

// Expectations here are non-fatal, so every count is run even after a mismatch, and the first
// count's outcome is returned for the caller's own checks.
Outcome same_on_core_counts(const char* program, const Run& options,
                            const std::function<void(const std::string&)>& setup,
                            std::initializer_list<int> cores)
{
    Outcome first;
    for (int count : cores) {
        SCOPED_TRACE(std::to_string(count) + " cores");
        Scratch dir;
        // Calling an empty std::function would throw, and the default setup is empty.
        if (setup)
            setup(dir.path());
        // A fresh copy for each count: the operands below are rewritten to this pass's folder,
        // "<scratch>/a" becoming the folder's path plus "/a".
        Run run = options;
        for (std::string& arg : run.args)
            if (arg.starts_with(scratch_operand))
                arg = dir.path() + arg.substr(scratch_operand.size());
        run.cwd = dir.path();
        run.cores = count;
        const Result r = cli::run(program, run);
        EXPECT_FALSE(r.timed_out);
        Outcome o{r.status, r.out, r.err, r.file_left, {}};
        // Must be read before dir goes out of scope, which removes the folder.
        for (const auto& [name, content] : snapshot(dir.path()))
            o.files[without_pid(name)] = content;
        // Matched by value, not position, so the first count should not recur in the list.
        if (count == *cores.begin())
            first = o;
        else
            EXPECT_EQ(o, first);
    }
    return first;
}

}  // namespace cli
