// SPDX-License-Identifier: MIT
// qxfpack --files-from LIST: every font of a list packed in one run, on
// every core, the records in list order.
#ifndef QXF_FILES_FROM_H
#define QXF_FILES_FROM_H

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace qxf::pack {

// An entry of the list is a path, so it is shorter than PATH_MAX: a longer
// one can name no file, and ends the run.
inline constexpr std::size_t max_list_entry = 4095;

// Where a list run reads and writes.
struct ListRun {
    int list = STDIN_FILENO;  // read from where it stands, as the run goes
    char end = '\n';          // what ends an entry
    int folder = AT_FDCWD;    // what relative paths start from
    int out = STDOUT_FILENO;  // the records
    int err = STDERR_FILENO;  // a line per font that fails, and the run's end
    unsigned workers = 0;     // threads beside the calling one
    bool compact = false;     // compact records where they gain something
};

// Packs every font that the list names, each once its entry is read, and
// returns the run's status: 0 when every font is packed, 22 when any is
// not, 25 at an entry too long, 7 when reading the list fails, 6 when no
// room is left for an entry. A record that cannot be written ends the
// process at once with 14: the list may be a pipe that never ends.
int run_list(const ListRun& run);

// Packs every font that the list at list_path ("-" for standard input)
// names, one path an entry, each ended by end (or by the list's end), and
// ends the process with run_list's status, or 13 when the list cannot be
// opened. With compact, fonts are written as compact records where that
// gains something.
[[noreturn]] void pack_files_from(const char* list_path, char end, bool compact = false);

}  // namespace qxf::pack

#endif
