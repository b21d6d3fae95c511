// SPDX-License-Identifier: MIT
// qxfunpack's input: the records' headers and bodies, read from standard
// input in order, or, when it is a regular file, at known offsets.
#ifndef QXF_INPUT_H
#define QXF_INPUT_H

#include <sys/types.h>

#include <cstddef>

#include "only.h"
#include "unpack_record.h"

namespace qxf::unpack {

// Told before a read of a stream that would wait for its writer to
// dispatch what is pending, so that the records read so far are rebuilt
// and written meanwhile.
class Dispatch {
public:
    virtual void dispatch() = 0;

protected:
    ~Dispatch() = default;
};

// At offsets, the reader only walks from header to header, and each body is
// copied in by the thread that rebuilds it, side by side with the others.
// Both ways read the same bytes and meet the end of input, or a read error,
// at the same place. Only the reading thread uses an Input.
struct Input {
    bool at_offsets = false;
    // At offsets: the bodies are read where they lie (bodies.h), with no
    // room of the unit's taken for them.
    bool in_place = false;
    off_t pos = 0;  // of the next header byte
    qxf::byte chunk[16384];
    off_t chunk_start = 0;  // at offsets: where the chunk was read
    std::size_t chunk_length = 0;
    std::size_t at = 0;   // in order: the next byte of the chunk
    bool failed = false;  // a read failed, which ends the input there
    Dispatch* dispatch = nullptr;
    // The records to take; any other is passed over by its length, its
    // body skipped unread at offsets and read into the chunk and dropped
    // otherwise, and never comes to the unit.
    OnlyNames* only = nullptr;
    off_t size = 0;  // at offsets: the file's size when last looked at
    // At offsets, after a body passed over or one longer than the chunk:
    // read no more than a header needs, since the next record's body may be
    // passed over too, and is read by the thread that rebuilds it.
    bool header_only = false;
    // In order: /dev/null, where a pipe's bytes passed over are spliced
    // without a copy; -1 until needed, or when splicing cannot be done.
    int discard = -1;
    bool no_splice = false;
};

// A regular file is read at offsets, whatever the number of threads, so
// that every run leaves a shared offset exactly where reading in order up to
// its last record, or its failure, leaves it.
void open_input(Input& in);

// Reads the header of the next record taken, past those that are not;
// false when no body follows (end of input, or a failure that ends the run
// once its turn comes: a record passed over can fail only by its header or
// by an input that ends inside it). From a regular file, a body claimed
// past the file's end fails as cut short here, before room is taken for it.
bool read_header(Record& r, Input& in);

// Passes over the body of a record whose header was read but that is not
// taken; false when the input ends inside it, with r's status then that of
// a body cut short.
bool pass_over_body(Record& r, Input& in);

// Reads the body the header announced into r.body, or at offsets leaves it
// to be read by read_pending_body; false on a failure.
bool read_body(Record& r, Input& in);

// A body left to be read at its offset: read now, on whichever thread.
void read_pending_body(Record& r);

// Reading at offsets moved nothing: leave a shared offset at the end of the
// stream, as reading in order does.
void finish_input(const Input& in);

}  // namespace qxf::unpack

#endif
