// SPDX-License-Identifier: MIT
// qxfunpack: a stream of qxf records in, one PFB file per record out.
//
// Each font's eexec portion is one serial encryption chain, but the chains
// of different records are independent. So records are read before their
// turn and rebuilt several at a time, their chains stepped side by side in
// one loop, and on a machine with more than one core worker threads do that
// side by side too, each font written ahead into an unnamed file as soon as
// it is rebuilt. The ordered unit commits each record (the informational line,
// the file, or the failure) only when every earlier record is committed.
// What a user sees is what a run one record at a time shows: the same
// lines and messages in stream order, the same files, nothing of a later
// record on disk when an earlier one fails.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli.h"
#include "unpack_failures.h"
#include "input.h"
#include "only.h"
#include "ordered.h"
#include "process.h"
#include "records.h"
#include "signals.h"
#include "sysio.h"

namespace {

using namespace qxf::unpack;

const char usage[] =
    "Usage: qxfunpack [STREAM]              rebuild every record's font below this folder\n"
    "       qxfunpack [OPTION]... [STREAM]  the same, as the options say\n"
    "       qxfunpack OPERAND OPERAND       do nothing\n"
    "       qxfunpack --help                show this text\n"
    "       qxfunpack --version             show the version\n"
    "Options, anywhere before a -- that ends them:\n"
    "  --quiet          no line per record\n"
    "  --list           check every record, print the path each would write\n"
    "  --to-stdout      write the fonts to standard output, one after another\n"
    "  --compare        compare the file at each record's path with the record\n"
    "  --keep-going     go on past a record that fails on its own, name it, and\n"
    "                   end with status 22\n"
    "  --only NAME      only the records at NAME or below it, a folder (repeatable)\n"
    "  --directory DIR  work in DIR, once STREAM is opened from here (repeatable,\n"
    "                   each entered from the one before)\n"
    "A value is the next argument or follows an = (--only=NAME). An option that is\n"
    "not one of these is refused. At most one of --list, --to-stdout and --compare.\n"
    "Given any option or --, at most one STREAM, - for standard input; without\n"
    "one, the records are read from standard input, never from a terminal.\n"
    "Records may be plain or compact (qxfpack --compact), mixed in any order.\n"
    "The manual: man qxfunpack\n";

// Where the command line says the run works: the stream and the folders to
// enter. The mode goes to the session, the names to take to OnlyNames.
struct Options {
    const char* stream = nullptr;        // null: standard input
    const char** directories = nullptr;  // entered in turn, each from the one before
    std::size_t directory_count = 0;
};

// Takes the operands. Without an option or "--", one operand is the
// stream, two mean nothing to do, and any other count reads standard
// input, as ever. With one, options stand anywhere and at most one STREAM
// is taken. Returns false when there is nothing to do; usage errors end
// the run here.
bool take_operands(int argc, char** argv, Session& s, OnlyNames& only, Options& o)
{
    if (!qxf::cli::uses_options(argc, argv)) {
        if (argc == 3)
            return false;
        if (argc == 2)
            o.stream = argv[1];
        return true;
    }
    o.directories = static_cast<const char**>(std::malloc(std::size_t(argc) * sizeof(char*)));
    if (!o.directories || !reserve_names(only, std::size_t(argc)))
        fail(Failure::out_of_memory);
    const auto& write_failure = exit_for(Failure::error_writing_stdout);
    qxf::cli::ArgScan scan{argc, argv};
    qxf::cli::Arg arg;
    int operands = 0;
    bool modes_clash = false;
    while (qxf::cli::next_arg(scan, arg)) {
        if (arg.operand) {
            if (operands++ == 0)
                o.stream = arg.operand;
            continue;
        }
        if (arg.name == "--only" || arg.name == "--directory") {
            const char* value = qxf::cli::option_value(scan, arg);
            if (!value)
                fail(Failure::usage);
            if (arg.name == "--directory") {
                o.directories[o.directory_count++] = value;
                continue;
            }
            // An empty name would take every record without a word.
            if (!*value)
                fail(Failure::usage);
            only.names[only.count++] = value;
            continue;
        }
        // The options without a value; "--quiet=x" is none of them.
        const struct {
            const char* name;
            bool* flag;
        } flags[] = {{"--quiet", &s.quiet}, {"--keep-going", &s.keep_going}};
        const struct {
            const char* name;
            Mode mode;
        } modes[] = {
            {"--list", Mode::list}, {"--to-stdout", Mode::to_stdout}, {"--compare", Mode::compare}};
        bool known = false;
        for (const auto& f : flags)
            if (!arg.inline_value && arg.name == f.name)
                known = *f.flag = true;
        for (const auto& m : modes) {
            if (arg.inline_value || arg.name != m.name)
                continue;
            // Refused once the whole line is taken, so that --help and an
            // unknown option after it still answer first.
            modes_clash = modes_clash || (s.mode != Mode::unpack && s.mode != m.mode);
            s.mode = m.mode;
            known = true;
        }
        if (known)
            continue;
        if (!arg.inline_value && arg.name == "--help")
            qxf::cli::answer_help(usage, write_failure.message, write_failure.status);
        if (!arg.inline_value && arg.name == "--version")
            qxf::cli::answer_version("qxfunpack", write_failure.message, write_failure.status);
        qxf::cli::say(STDERR_FILENO, exit_for(Failure::unknown_option).message, arg.option);
        fail(Failure::usage);
    }
    if (operands > 1 || modes_clash)
        fail(Failure::usage);
    if (o.stream && std::strcmp(o.stream, "-") == 0)
        o.stream = nullptr;
    return true;
}

// The reading thread, about to wait for its input: what it has read is
// worked on and committed meanwhile.
class DispatchUnit final : public Dispatch {
public:
    explicit DispatchUnit(qxf::ordered::Unit& unit) : unit_(unit) {}
    void dispatch() override { qxf::ordered::dispatch(unit_); }

private:
    qxf::ordered::Unit& unit_;
};

}  // namespace

int main(int argc, char** argv)
{
    qxf::sysio::fill_closed_standard_descriptors();
    Session s;
    OnlyNames only;
    Options o;
    if (!take_operands(argc, argv, s, only, o))
        return 0;
    // Under a file size limit a write must fail and be cleaned up like any
    // other write error, not kill the process and strand its temporary.
    std::signal(SIGXFSZ, SIG_IGN);
    // The stream is named from where the run started, as a shell's
    // redirection names it.
    if (o.stream && !std::freopen(o.stream, "rb", stdin))
        fail(Failure::cannot_open, o.stream);
    // Nobody types records: without this a forgotten operand waits silently.
    if (isatty(STDIN_FILENO))
        fail(Failure::terminal_input);
    // Nor is a font of any use on a screen, which it may drive.
    if (s.mode == Mode::to_stdout && isatty(STDOUT_FILENO))
        fail(Failure::terminal_output);
    for (std::size_t i = 0; i < o.directory_count; ++i)
        if (chdir(o.directories[i]) != 0)
            fail(Failure::cannot_chdir, o.directories[i]);
    std::free(o.directories);

    // What the input is decides where the bodies are held.
    Input in;
    open_input(in);
    qxf::ordered::Limits limits = qxf::process::run_limits();
    // Batches small enough that every worker gets a share of the ring, and
    // light enough that a record waits for little else: a record's font is
    // written ahead as its own chain ends, but the records of a batch that
    // wait for a lane wait for the chains before them. With few workers the
    // lanes' throughput counts most, with many each chain's pace: measured
    // fastest, 8 MiB a batch on 2 workers, 4 on 4 and 2 on 8.
    limits.batch =
        limits.workers > 4 ? qxf::ordered::worker_batch / 2 : qxf::ordered::worker_batch;
    if (limits.workers > 0)
        limits.batch_weight = workers_bodies / limits.workers;
    // Fonts are written ahead, as each one's chain ends and while it is in
    // the cache, only when unpacking; the commit in stream order then only
    // names each file. As many as the reorder ring holds records, where the
    // limit on open files allows it: with bodies read where they lie they
    // bound what is in flight, and the reading thread, which commits as it
    // reads, then waits less for room (15% off on 15 cores against 256).
    const unsigned files =
        s.mode == Mode::unpack ? qxf::process::spare_descriptors(qxf::ordered::reorder_size) : 0;
    s.ahead.set_budget(files);
    // From a file, the bodies are read where they lie, unless memory may run
    // out, where the ring's bound holds. Then every record in flight can
    // have a file written ahead.
    s.in_place = in.at_offsets && files >= in_place_least_files && !qxf::process::memory_limited();
    in.in_place = s.in_place;
    if (s.in_place) {
        limits.in_flight = files;
        // A worker reads its whole batch at once. One thread keeps to
        // batches of 32: 64 and 128 took 3 and 4% off the TeX Live stream,
        // but put 4 and 7% on a stream of 160 larger fonts, whose bodies then
        // outgrow the cache.
        s.bodies.set_slice(limits.workers > 0 ? limits.batch_weight : one_thread_slice_bytes);
    }
    // The files written ahead, the folders and the stream, before any
    // thread shares the table.
    qxf::sysio::grow_descriptor_table(files + 64);
    qxf::process::SignalWatch watch;  // stands until the process ends
    RecordSteps steps(s, watch);
    qxf::ordered::Unit unit;
    qxf::ordered::start(unit, steps, limits);

    // Each record is read, admitted to the unit (which shows its line as
    // soon as it is due), read whole and handed over. The record that ends
    // the run, the end of input or a failure, needs no rebuild: it is
    // committed in its turn, and nothing after it is read.
    DispatchUnit dispatch(unit);
    in.dispatch = &dispatch;
    if (only.count > 0)
        in.only = &only;
    Record no_memory;  // ends the run when a record cannot be had
    no_memory.status = Failure::out_of_memory;
    for (;;) {
        Record& r = qxf::ordered::next_item(unit, no_memory);
        bool header = read_header(r, in);
        // A name refused goes on to the next record, its body unread, when
        // the run keeps going.
        bool refused =
            !header && s.keep_going && r.status == Failure::unsafe_name && pass_over_body(r, in);
        qxf::ordered::admit(unit, r, header && !s.in_place ? body_need(r) : 0);
        if (refused || (header && read_body(r, in))) {
            r.weight = r.length;
            qxf::ordered::hand_over(unit, r);
            continue;
        }
        // The end of input, or a failure, whose commit ends the process.
        qxf::ordered::finish(unit, r);
        delete &r;
        break;
    }
    finish_input(in);
    free_path_book(s.paths);  // what --list booked
    // A run that both missed names and found fonts that differ ends as its
    // last line says.
    int status = 0;
    if (report_not_found(only) > 0)
        status = exit_for(Failure::not_found).status;
    free_names(only);
    // A comparison counts the records that failed among the fonts that
    // differ.
    if (s.differing > 0 || (s.failed > 0 && s.mode != Mode::compare)) {
        const bool differ = s.mode == Mode::compare;
        char counts[48];
        std::snprintf(counts, sizeof counts, "%lu of %lu", differ ? s.differing : s.failed,
                      differ ? s.compared : s.taken);
        const auto& f = exit_for(differ ? Failure::fonts_differ : Failure::records_failed);
        std::fprintf(stderr, f.message, counts);
        status = f.status;
    }
    qxf::process::exit_run(watch, status);
}
