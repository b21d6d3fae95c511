// SPDX-License-Identifier: MIT
// The fonts that workers write ahead of their turn, each into an unnamed
// file that its record holds open until the commit links it: the budget of
// descriptors they may hold, which waiting records hold one, and their
// release when a commit must be tried again alone.
#ifndef QXF_AHEAD_H
#define QXF_AHEAD_H

#include <pthread.h>

#include "ordered.h"

namespace qxf::unpack {

struct Record;

// Fields marked "lock" are read and written under lock.
struct AheadFiles {
    unsigned budget = 0;  // descriptors at most; set before the run, then only read
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t settled = PTHREAD_COND_INITIALIZER;  // lock: writing fell to 0
    unsigned held = 0;     // lock: descriptors held by records, or reserved by workers
    unsigned writing = 0;  // lock: batches between reserving and settling
    bool stopped = false;  // lock: once the files ahead had to be released
    // lock: the records that hold a file ahead, by serial. Fewer records
    // than this are ever in flight.
    Record* holders[ordered::reorder_size] = {};
};

// Descriptors for up to most files of one batch, reserved before it is
// worked on; 0 when none may be written. A reservation is settled later.
unsigned reserve_ahead(AheadFiles& files, unsigned most);

// A record of a batch that reserved room holds the file ahead it was given
// from now on (before it is handed back, since its commit may come at once).
void hold_ahead(AheadFiles& files, Record& record);

// After a batch that reserved room and used some of it: what it did not use
// is given back.
void settle_ahead(AheadFiles& files, unsigned reserved, unsigned used);

// The commit's own file ahead, or -1: the record holds it no longer, but it
// counts until done_with_ahead.
int take_ahead(AheadFiles& files, Record& record);
void done_with_ahead(AheadFiles& files, bool had);

// Closes the files ahead of every record but the one being committed,
// which frees what they hold, and writes nothing ahead from then on; true
// if there were any.
bool release_ahead(AheadFiles& files, const Record& committing);

}  // namespace qxf::unpack

#endif
