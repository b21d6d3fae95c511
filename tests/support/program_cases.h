// SPDX-License-Identifier: MIT
// What the program tests share beyond running a program: a record and an
// informational line as the programs write them, what a run leaves, and a
// run made on one core and on several, which must end alike.
#ifndef QXF_PROGRAM_CASES_H
#define QXF_PROGRAM_CASES_H

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>

#include "cli_runner.h"

namespace cli {

// "%!qxf LENGTH NAME\n" and the body.
std::string record(const std::string& name, const std::string& body);

// qxfunpack's line for a record.
std::string info(const std::string& name, std::size_t length);

// What a run leaves: its status, its output, what it left unread of a file
// on standard input (-1 for none), and the files of its folder, with a
// temporary's process id written PID so that runs compare.
struct Outcome {
    int status = -1;
    std::string out, err;
    long long left = -1;
    std::map<std::string, std::string> files;
    bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Outcome& r);

// An argument that stands for the run's own folder, made afresh for each
// run (followed by a path below it, if any).
inline const std::string scratch_operand = "<scratch>";

// One core against several: runs program with options in a fresh folder,
// prepared by setup, pinned to each count of cores in turn, the first 1;
// every run must end as the one-core run does, which is returned.
Outcome same_on_core_counts(const char* program, const Run& options,
                            const std::function<void(const std::string&)>& setup = {},
                            std::initializer_list<int> cores = {1, 2, 6});

}  // namespace cli

#endif
