// SPDX-License-Identifier: MIT
// What qxfunpack's ordered unit runs on each record: the rebuild (several
// records together), the informational line, and the commit in stream
// order that writes the file or ends the run with the record's failure.
#ifndef QXF_RECORDS_H
#define QXF_RECORDS_H

#include <fcntl.h>

#include "ahead.h"
#include "bodies.h"
#include "ordered.h"
#include "path_book.h"
#include "unpack_record.h"
#include "signals.h"

namespace qxf::unpack {

// What a run does with each record: at most one of --list, --to-stdout and
// --compare, or unpacking it.
enum class Mode { unpack, list, to_stdout, compare };

// What every record of a run shares. With --list, each record is checked
// as its rebuild checks it, but not rebuilt, and its path goes to standard
// output where its line would go; nothing is written, and paths are booked
// to fail as unpacking into an empty folder would. A path is written at
// once, with no buffer that a failure could lose. Only the commit token's
// holder uses paths and link_by_descriptor.
//
// With --to-stdout each font goes to standard output in its turn, and no
// file is touched; with --compare each record, checked as a listing checks
// its body, is compared with the file at its path, and a line names each font
// that differs: compared and differing count them. Under --quiet,
// --compare or --keep-going, where no line names the record, its failure
// does: "qxfunpack: PATH: REASON".
struct Session {
    Mode mode = Mode::unpack;
    bool quiet = false;  // no informational lines; failures still show
    // The folder every name is resolved from (see replace_file). The
    // process's own working directory holds that folder, not a path to it,
    // and nothing changes it during a run: unlike a descriptor of ".", it
    // costs no call and no open file, which a run under a low limit on open
    // files needs for its fonts.
    int cwd = AT_FDCWD;
    unsigned long compared = 0, differing = 0;
    // With --keep-going a record that fails alone (fails_alone) is named and
    // passed by, and the run goes on: taken counts the records committed,
    // failed those of them that failed.
    bool keep_going = false;
    unsigned long taken = 0, failed = 0;
    PathBook paths;
    bool link_by_descriptor = true;  // see replace_file
    // The fonts written ahead of their turn when unpacking.
    AheadFiles ahead;
    // Set before the run: the bodies are read where they lie (bodies.h),
    // not held in the unit's ring.
    bool in_place = false;
    InPlaceBodies bodies;
    // The hold on the ending signals while a file stands under a temporary
    // name: set before the first worker starts, so every commit reads it
    // without a lock; null in a run of one thread.
    pthread_mutex_t* exit_lock = nullptr;
};

// The steps of the ordered unit for a run of a session: the rebuild
// (several records together), the line, and the commit in stream order.
class RecordSteps final : public ordered::StepsOf<Record> {
public:
    // watch takes the ending signals once threads run; it stands until the
    // process ends.
    RecordSteps(Session& session, process::SignalWatch& watch) : s_(session), watch_(watch) {}
    bool before_threads() override;
    void work(ordered::Batch<Record>& records) override;
    void show_line(Record& r) override;
    ordered::Verdict commit(Record& r) override;

private:
    void rebuild(ordered::Batch<Record>& records, unsigned from, unsigned to, AheadBatch& ahead);

    Session& s_;
    process::SignalWatch& watch_;
};

}  // namespace qxf::unpack

#endif
