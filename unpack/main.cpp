// qxfunpack: a stream of qxf records in, one PFB file per record out.
//
// Each font's eexec portion is one serial encryption chain, but the chains
// of different records are independent. So records are read ahead and
// rebuilt several at a time, their chains stepped side by side in one loop,
// and on a machine with more than one core worker threads do that side by
// side too. Each record is committed (the informational line, the file, or
// the failure) only when every earlier record is committed. What a user sees
// is what a run one record at a time shows: the same lines and messages in
// stream order, the same files, nothing of a later record on disk when an
// earlier one fails.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records.h"
#include "sysio.h"

namespace {

using namespace driver;

unsigned available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return unsigned(CPU_COUNT(&set));
}

// Threads, their stacks and a wider body ring cost address space that one
// thread does not need. Under a limit on it a run keeps to one thread, so
// that it fails, if at all, at the record where a run on one core fails,
// with the same files left.
bool memory_limited()
{
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit;
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            return true;
    }
    return false;
}

const char usage[] =
    "Usage: qxfunpack [STREAM]          rebuild every record's font below this folder\n"
    "       qxfunpack --quiet [STREAM]  the same without the line per record\n"
    "       qxfunpack --list [STREAM]   check every record, print the path each would write\n"
    "       qxfunpack OPERAND OPERAND   do nothing\n"
    "       qxfunpack --help            show this text\n"
    "       qxfunpack --version         show the version\n"
    "Without STREAM, the records are read from standard input, never from a terminal.\n"
    "The manual: man qxfunpack\n";

const char version[] = "qxfunpack " QXF_VERSION "\n";

// Prints text on standard output and ends the run.
[[noreturn]] void answer(const char* text)
{
    if (!qxf::write_bytes(STDOUT_FILENO, text, std::strlen(text)))
        fail(qxf::UnpackStatus::error_writing_stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    qxf::fill_closed_standard_descriptors();
    // Alone, these two answer and read nothing; "./--help" names a file.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        answer(usage);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        answer(version);
    Session s;
    s.listing = argc >= 2 && std::strcmp(argv[1], "--list") == 0;
    s.quiet = argc >= 2 && std::strcmp(argv[1], "--quiet") == 0;
    if (s.listing || s.quiet) {
        if (argc > 3)
            fail(s.listing ? qxf::UnpackStatus::list_usage : qxf::UnpackStatus::quiet_usage);
        --argc;
        ++argv;
    } else if (argc == 3) {
        return 0;
    }
    // Under a file size limit a write must fail and be cleaned up like any
    // other write error, not kill the process and strand its temporary.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc == 2 && !std::freopen(argv[1], "rb", stdin))
        fail(qxf::UnpackStatus::cannot_open, argv[1]);
    // Nobody types records: without this a forgotten operand waits silently.
    if (isatty(STDIN_FILENO))
        fail(qxf::UnpackStatus::terminal_input);

    unsigned cores = memory_limited() ? 1 : available_cores();
    if (cores <= 1) {
        int status = run_serial(s);
        qxf::free_path_book(s.paths);  // what --list booked
        return status;
    }
    return run_pipelined(s, cores < max_workers ? cores : max_workers);
}
