// The steps every record of a run goes through, whichever loop runs them:
// reading its header and body from the input, taking a body buffer from the
// body ring, rebuilding it (several records together), and committing it in
// stream order. serial.cpp runs them on one thread, pipeline.cpp on several.
#ifndef QXF_RECORDS_H
#define QXF_RECORDS_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#include "path_book.h"
#include "unpack.h"

namespace driver {

// Prints the failure's message and ends the run at once.
[[noreturn]] void fail(qxf::UnpackStatus status, const char* operand = "");

// One record from its header to its committed file.
struct Record {
    unsigned serial = 0;
    bool end = false;         // end of input at a record boundary
    bool has_header = false;  // the informational line is due
    bool shown = false;       // and has been printed
    qxf::UnpackStatus status = qxf::UnpackStatus::ok;
    unsigned long length = 0;
    char path[qxf::name_capacity] = {};
    qxf::byte* body = nullptr;
    std::size_t footprint = 0;  // bytes of the body ring held, or of a body mapped alone
    bool body_pending = false;  // to be read at offset by whoever rebuilds it
    off_t offset = 0;
    std::size_t ring_end = 0;   // where its body ends in the body ring
    bool mapped_alone = false;  // a body larger than the ring
    bool fresh = true;          // its pages have never been used
    // Where a reader that read the stream in order would stand once done
    // with this record; -1 when the input has no offset.
    off_t resume = -1;
    qxf::RebuiltPfb pfb{};
    int ahead = -1;  // an unnamed file its font was written into before its turn
    Record* next = nullptr;
};

// Where the records come from: standard input read in order, or, when it is
// a regular file, read with pread at known offsets. Then the reader only
// walks from header to header, and each body is copied in by the thread that
// rebuilds it, side by side with the others. Both read the same bytes and
// meet the end of input, or a read error, at the same place.
struct Input {
    bool positioned = false;
    off_t pos = 0;  // of the next header byte
    qxf::byte chunk[16384];
    off_t chunk_start = 0;       // at offsets: where the chunk was read
    std::size_t chunk_length = 0;
    std::size_t at = 0;          // in order: the next byte of the chunk
    bool failed = false;  // a read failed, which ends the input there
    // Called before a read of a stream that would wait for its writer: the
    // records read so far are then rebuilt and written meanwhile.
    void (*stall)(void*) = nullptr;
    void* stall_arg = nullptr;
};

// What every record of a run shares. With --list, each record is checked
// as its rebuild checks it, but not rebuilt, and its path goes to standard
// output where its line would go; nothing is written, and paths are booked
// to fail as unpacking into an empty folder would. A path is written at
// once, with no buffer that a failure could lose.
//
// When later records' fonts are written ahead, a record whose file cannot
// be written in its turn (a full disk, most often) may only have failed for
// the space they hold: release_ahead closes them, which frees it, and says
// whether there were any; the record is then written once more, alone, and
// fails only if that fails too, as it would in a run that wrote nothing
// ahead.
struct Session {
    bool listing = false;
    bool quiet = false;  // no informational lines; failures still show
    qxf::PathBook paths;
    bool (*release_ahead)(void*) = nullptr;
    void* release_arg = nullptr;
    // Changed only by the committing thread: see replace_file.
    bool link_by_descriptor = true;
};

// Records rebuilt together at most: enough to keep every lane of the
// cipher kernel busy while lanes whose chain ends are refilled.
constexpr unsigned batch_size = 32;

// Body bytes that may be held by records read ahead of the one being
// committed. A record larger than this is read only when it is the only
// one held, so memory stays within the larger of this and the largest
// record, plus a small constant per record in flight and per thread.
constexpr std::size_t read_ahead_window = std::size_t(8) << 20;
constexpr std::size_t one_thread_ring = std::size_t(2) << 20;

// Bodies are taken from one ring of window bytes, mapped once: records are
// read and committed in the same order, so the oldest body is always the
// next one freed, and a run reuses the same pages for every body without a
// system call, holding exactly what it counts. A body larger than the ring
// is mapped alone, once nothing else is held, and the ring is given back
// meanwhile, so a run holds at most the larger of the two.
struct BodyRing {
    qxf::byte* base = nullptr;  // mapped on first use
    std::size_t head = 0;       // where the next body goes
    std::size_t tail = 0;       // where the oldest held body starts
    std::size_t used = 0;       // bytes from tail to head, gaps included
    std::size_t touched = 0;    // the ring's pages below this are in memory
    std::size_t size = read_ahead_window;
    bool alone = false;         // a body mapped alone is held
};

// A regular file is read at offsets, whatever the number of threads, so
// that every run leaves a shared offset exactly where reading in order up to
// its last record, or its failure, leaves it.
void open_input(Input& in);

// Reads the header of the next record; false when no body follows (end of
// input, or a failure that ends the run once its turn comes).
bool read_header(Record& r, Input& in);

// The body buffer a record needs: its body and the spare bytes after it.
std::size_t body_need(const Record& r);

// Reads the body the header announced into r.body, or from a positioned
// input leaves it to be read by prepare; false on a failure.
bool read_body(Record& r, Input& in);

// Where a body of need bytes fits in the ring now, and the gap left at the
// ring's end to put it at the start; false when it must wait.
bool ring_place(const BodyRing& ring, std::size_t need, std::size_t& at, std::size_t& gap);

// A body of need bytes once ring_place has found room for it; null when it
// cannot be mapped. Sets the record's share of the ring, or marks the body
// as mapped alone.
qxf::byte* acquire_body(BodyRing& ring, Record& r, std::size_t need);

// Frees the oldest body.
void release_body(BodyRing& ring, Record& r);

// Reads the pending bodies of records and rebuilds them, or only checks
// them. Several records are rebuilt in two steps so that their eexec chains
// run side by side; one alone in the single pass that suits it.
void prepare(const Session& s, Record* const* records, unsigned n);

// The informational line, or the listed path.
void show(const Session& s, Record& r);

// What the user sees of a record, once every earlier record is committed:
// its line unless shown already, then its failure or its file. Returns
// false at the end of input. window: see replace_file.
bool commit(Session& s, Record& r, pthread_mutex_t* window);

// Reading at offsets moved nothing: leave a shared offset at the end of the
// stream, as reading in order does.
void finish_input(const Input& in);

// The two loops; each returns only when the run succeeds. The pipeline
// starts up to workers threads, never more than max_workers.
constexpr unsigned max_workers = 8;
int run_serial(Session& s);
int run_pipelined(Session& s, unsigned workers);

}  // namespace driver

#endif
