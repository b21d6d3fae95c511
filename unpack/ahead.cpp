// SPDX-License-Identifier: MIT
// The files ahead of ahead.h, under their own lock: the workers that write
// them and the commit that releases them meet only here.
#include "ahead.h"

#include <unistd.h>

#include "unpack_record.h"

namespace qxf::unpack {

namespace {

Record*& holder(AheadFiles& f, unsigned serial)
{
    return f.holders[serial % ordered::reorder_size];
}

}  // namespace

unsigned reserve_ahead(AheadFiles& f, unsigned most)
{
    pthread_mutex_lock(&f.lock);
    unsigned reserved = 0;
    if (!f.stopped && f.held < f.budget) {
        reserved = f.budget - f.held;
        if (reserved > most)
            reserved = most;
        f.held += reserved;
        ++f.writing;
    }
    pthread_mutex_unlock(&f.lock);
    return reserved;
}

void hold_ahead(AheadFiles& f, Record& r)
{
    pthread_mutex_lock(&f.lock);
    holder(f, r.serial) = &r;
    pthread_mutex_unlock(&f.lock);
}

void settle_ahead(AheadFiles& f, unsigned reserved, unsigned used)
{
    pthread_mutex_lock(&f.lock);
    f.held -= reserved - used;
    if (--f.writing == 0 && f.stopped)
        pthread_cond_broadcast(&f.settled);
    pthread_mutex_unlock(&f.lock);
}

int take_ahead(AheadFiles& f, Record& r)
{
    pthread_mutex_lock(&f.lock);
    int fd = r.ahead;
    r.ahead = -1;
    if (fd >= 0)
        holder(f, r.serial) = nullptr;
    pthread_mutex_unlock(&f.lock);
    return fd;
}

void done_with_ahead(AheadFiles& f, bool had)
{
    if (!had)
        return;
    pthread_mutex_lock(&f.lock);
    --f.held;
    pthread_mutex_unlock(&f.lock);
}

bool release_ahead(AheadFiles& f, const Record& committing)
{
    pthread_mutex_lock(&f.lock);
    f.stopped = true;
    while (f.writing > 0)
        pthread_cond_wait(&f.settled, &f.lock);
    // Every file written ahead is now held by a record that waits for its
    // turn.
    bool any = false;
    for (Record*& r : f.holders) {
        if (!r || r == &committing)
            continue;
        close(r->ahead);
        r->ahead = -1;
        r = nullptr;
        --f.held;
        any = true;
    }
    pthread_mutex_unlock(&f.lock);
    return any;
}

}  // namespace qxf::unpack
