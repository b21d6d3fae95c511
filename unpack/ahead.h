// SPDX-License-Identifier: MIT
// The files written ahead: a record's font, rebuilt before its turn, is
// written at once into an unnamed file in its folder, which the record holds
// open until its commit only names it. This room is all there is of them:
// the budget of descriptors they may hold, the batch that writes them, and
// the commit that links one or, when its file cannot be written, releases
// the others and tries once more alone.
#ifndef QXF_AHEAD_H
#define QXF_AHEAD_H

#include <pthread.h>

#include "ordered.h"
#include "replace.h"
#include "unpack.h"
#include "unpack_failures.h"

namespace qxf::unpack {

struct Record;

// The file a record's font was written ahead into, or none (-1). Set by
// the worker that wrote it, before the record is handed back; after that
// read and changed only under the files' lock.
struct AheadFile {
    int fd = -1;
};

// The files written ahead in a run: a budget of descriptors, set before the
// run, and what only this room reads and writes. Fields marked "lock" are
// read and written under lock.
class AheadFiles {
public:
    AheadFiles() = default;
    AheadFiles(const AheadFiles&) = delete;
    AheadFiles& operator=(const AheadFiles&) = delete;

    // Descriptors that files written ahead may hold at most; 0, the
    // default, writes none. Set before the run.
    void set_budget(unsigned budget) { budget_ = budget; }

private:
    friend class AheadBatch;
    friend Failure write_in_turn(AheadFiles&, Record&, FontSource&, int, pthread_mutex_t*, bool&);
    struct Core;  // this room's own steps, in ahead.cpp

    unsigned budget_ = 0;  // set before the run, then only read
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t settled = PTHREAD_COND_INITIALIZER;  // lock: writing fell to 0
    unsigned held = 0;     // lock: descriptors held by records, or reserved by batches
    unsigned writing = 0;  // lock: batches between reserving and settling
    bool stopped = false;  // lock: once the files had to be released
    // lock: the records that hold a file, by serial. Fewer records than
    // this are ever in flight.
    Record* holders[ordered::reorder_size] = {};
};

// One batch's writing: descriptors for up to most of its records are
// reserved when it is made, and what it did not use is given back when it
// ends. A batch that stands must end before the commit of any of its
// records can release the files (write_in_turn waits for it).
class AheadBatch {
public:
    AheadBatch(AheadFiles& files, int cwd, unsigned most);
    ~AheadBatch();
    AheadBatch(const AheadBatch&) = delete;
    AheadBatch& operator=(const AheadBatch&) = delete;

    // Writes the rebuilt font of a record that did not fail into an
    // unnamed file, while the reservation lasts; the record holds it from
    // then on. Called before the record is handed back, since its commit
    // may come at once.
    void write(Record& record);

private:
    AheadFiles& files_;
    int cwd_;
    unsigned reserved_;
    unsigned used_ = 0;
};

// The record's file in its turn: its file written ahead linked at its
// path, or the font written afresh (see replace_file). Where that fails
// (a full disk, most often) while later records hold files written ahead,
// it may only have failed for the room they hold: they are closed, nothing
// is written ahead from then on, and the record is tried once more alone,
// failing only if that fails too, as a run that wrote nothing ahead would.
// Waits for the batches at work to end first. source gives the font where
// it is written afresh.
Failure write_in_turn(AheadFiles& files, Record& record, FontSource& source, int cwd,
                      pthread_mutex_t* exit_lock, bool& by_descriptor);

}  // namespace qxf::unpack

#endif
