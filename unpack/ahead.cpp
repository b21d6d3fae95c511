// SPDX-License-Identifier: MIT
// The files written ahead of ahead.h, under their own lock: the batches
// that write them and the commit that releases them meet only here.
#include "ahead.h"

#include <unistd.h>

#include "beneath.h"
#include "replace.h"
#include "unpack_record.h"

namespace qxf::unpack {

namespace {

// Writes the rebuilt font into an unnamed file in the folder of name and
// returns it open; -1 when that cannot be done now: the folder does not
// stand yet (folders are made only in a record's turn), the path crosses a
// symbolic link, the file system has no unnamed files, or the write fails
// (no space, a file size limit). An unnamed file has no name, so nothing of
// it is ever seen on disk unless it is linked, and closing it, or the end
// of the process, frees its space.
int write_unnamed(int cwd, const char* name, const qxf::RebuiltPfb& pfb)
{
    if (qxf::names_no_file(name))
        return -1;
    // Until a missing folder is made, in the record's turn, the file goes to
    // the nearest folder above it that stands, on the same file system as a
    // rule, which gives it the group and the default permissions that a
    // file made in the new folder would get.
    int fd = open_in_deepest_folder(cwd, name, directory_length(name), unnamed_flags,
                                    0666);  // 0666 less the umask
    if (fd >= 0 && !write_font(fd, pfb)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct AheadFiles::Core {
    static Record*& holder(AheadFiles& f, unsigned serial)
    {
        return f.holders[serial % ordered::reorder_size];
    }

    // Descriptors for up to most files of one batch; 0 when none may be
    // written.
    static unsigned reserve(AheadFiles& f, unsigned most)
    {
        if (f.budget_ == 0)
            return 0;
        pthread_mutex_lock(&f.lock);
        unsigned reserved = 0;
        if (!f.stopped && f.held < f.budget_) {
            reserved = f.budget_ - f.held;
            if (reserved > most)
                reserved = most;
            f.held += reserved;
            ++f.writing;
        }
        pthread_mutex_unlock(&f.lock);
        return reserved;
    }

    // What a batch that reserved room did not use is given back.
    static void settle(AheadFiles& f, unsigned reserved, unsigned used)
    {
        pthread_mutex_lock(&f.lock);
        f.held -= reserved - used;
        if (--f.writing == 0 && f.stopped)
            pthread_cond_broadcast(&f.settled);
        pthread_mutex_unlock(&f.lock);
    }

    // A record of a batch holds the file it was given from now on.
    static void hold(AheadFiles& f, Record& r)
    {
        pthread_mutex_lock(&f.lock);
        holder(f, r.serial) = &r;
        pthread_mutex_unlock(&f.lock);
    }

    // The commit's own file written ahead, or -1: the record holds it no
    // longer, but it counts until done_with.
    static int take(AheadFiles& f, Record& r)
    {
        pthread_mutex_lock(&f.lock);
        int fd = r.ahead.fd;
        r.ahead.fd = -1;
        if (fd >= 0)
            holder(f, r.serial) = nullptr;
        pthread_mutex_unlock(&f.lock);
        return fd;
    }

    static void done_with(AheadFiles& f, bool had)
    {
        if (!had)
            return;
        pthread_mutex_lock(&f.lock);
        --f.held;
        pthread_mutex_unlock(&f.lock);
    }

    // Closes the files of every record but the one being committed, which
    // frees what they hold, and writes nothing ahead from then on; true if
    // there were any. A batch at work may still be writing one, so this
    // waits for every batch to end: the commit's wait for work in progress
    // that the ordered unit allows.
    static bool release(AheadFiles& f, const Record& committing)
    {
        pthread_mutex_lock(&f.lock);
        f.stopped = true;
        while (f.writing > 0)
            pthread_cond_wait(&f.settled, &f.lock);
        // Every file written ahead is now held by a record that waits for
        // its turn.
        bool any = false;
        for (Record*& r : f.holders) {
            if (!r || r == &committing)
                continue;
            close(r->ahead.fd);
            r->ahead.fd = -1;
            r = nullptr;
            --f.held;
            any = true;
        }
        pthread_mutex_unlock(&f.lock);
        return any;
    }
};

AheadBatch::AheadBatch(AheadFiles& files, int cwd, unsigned most)
    : files_(files), cwd_(cwd), reserved_(AheadFiles::Core::reserve(files, most))
{
}

AheadBatch::~AheadBatch()
{
    if (reserved_ > 0)
        AheadFiles::Core::settle(files_, reserved_, used_);
}

void AheadBatch::write(Record& r)
{
    if (used_ == reserved_ || r.status != Failure::none || !r.body.data)
        return;
    int fd = write_unnamed(cwd_, r.path, r.pfb);
    if (fd < 0)
        return;
    ++used_;
    r.ahead.fd = fd;
    AheadFiles::Core::hold(files_, r);
}

Failure write_in_turn(AheadFiles& files, Record& r, FontSource& source, int cwd,
                      pthread_mutex_t* exit_lock, bool& by_descriptor)
{
    using Core = AheadFiles::Core;
    int fd = Core::take(files, r);
    bool stranded = false;
    Failure status =
        replace_file(cwd, r.path, r.serial, source, exit_lock, fd, by_descriptor, stranded);
    // Tried once more alone unless the try left a file behind: a second try
    // would leave another.
    if (status != Failure::none && !stranded && Core::release(files, r))
        status = replace_file(cwd, r.path, r.serial, source, exit_lock, -1, by_descriptor, stranded);
    Core::done_with(files, fd >= 0);
    return status;
}

}  // namespace qxf::unpack
