// qxfunpack: a stream of qxf records in, one PFB file per record out.
//
// Each font's eexec portion is one serial encryption chain, but the chains
// of different records are independent. So records are read ahead and
// rebuilt several at a time, their chains stepped side by side in one loop,
// and on a machine with more than one core worker threads do that side by
// side too, each font written into an unnamed file as soon as it is
// rebuilt. The ordered unit commits each record (the informational line,
// the file, or the failure) only when every earlier record is committed.
// What a user sees is what a run one record at a time shows: the same
// lines and messages in stream order, the same files, nothing of a later
// record on disk when an earlier one fails.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "cli.h"
#include "input.h"
#include "ordered.h"
#include "records.h"
#include "sysio.h"

namespace {

using namespace driver;

const char usage[] =
    "Usage: qxfunpack [STREAM]          rebuild every record's font below this folder\n"
    "       qxfunpack --quiet [STREAM]  the same without the line per record\n"
    "       qxfunpack --list [STREAM]   check every record, print the path each would write\n"
    "       qxfunpack OPERAND OPERAND   do nothing\n"
    "       qxfunpack --help            show this text\n"
    "       qxfunpack --version         show the version\n"
    "Without STREAM, the records are read from standard input, never from a terminal.\n"
    "The manual: man qxfunpack\n";

}  // namespace

int main(int argc, char** argv)
{
    qxf::fill_closed_standard_descriptors();
    qxf::answer_help_or_version(argc, argv, "qxfunpack", usage,
                                qxf::unpack_failure(qxf::UnpackStatus::error_writing_stdout));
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
    if (s.listing)
        qxf::path_book_key(s.paths);
    // Under a file size limit a write must fail and be cleaned up like any
    // other write error, not kill the process and strand its temporary.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc == 2 && !std::freopen(argv[1], "rb", stdin))
        fail(qxf::UnpackStatus::cannot_open, argv[1]);
    // Nobody types records: without this a forgotten operand waits silently.
    if (isatty(STDIN_FILENO))
        fail(qxf::UnpackStatus::terminal_input);

    // Workers write fonts ahead only when unpacking; the commit in stream
    // order then only names each file.
    qxf::ordered::Limits limits;
    limits.workers = qxf::ordered::workers_allowed();
    // Batches small enough that every worker gets a share of the ring.
    limits.batch = limits.workers > 4 ? qxf::ordered::batch_size / 2 : qxf::ordered::batch_size;
    limits.ahead_files = s.listing ? 0 : qxf::ordered::spare_descriptors(256);
    limits.watch_signals = true;
    qxf::ordered::Unit unit;
    qxf::ordered::start(unit, record_steps(s), limits);

    // Each record is read, admitted to the unit (which shows its line as
    // soon as it is due), read whole and handed over. The record that ends
    // the run, the end of input or a failure, needs no rebuild: it is
    // committed in its turn, and nothing after it is read.
    Input in;
    open_input(in);
    in.unit = &unit;
    Record no_memory;  // ends the run when a record cannot be had
    no_memory.status = qxf::UnpackStatus::out_of_memory;
    for (;;) {
        Record* r = new (std::nothrow) Record;
        if (!r) {
            qxf::ordered::admit(unit, no_memory, 0);
            qxf::ordered::finish(unit, no_memory);
        }
        bool header = read_header(*r, in);
        qxf::ordered::admit(unit, *r, header ? body_need(*r) : 0);
        if (header && read_body(*r, in)) {
            qxf::ordered::hand_over(unit, *r);
            continue;
        }
        qxf::ordered::finish(unit, *r);
        delete r;
        break;
    }
    finish_input(in);
    qxf::free_path_book(s.paths);  // what --list booked
    qxf::ordered::exit_run(unit, 0);
}
