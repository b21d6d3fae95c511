// The loop of one thread: records are read ahead into a small body ring
// and rebuilt together in batches, committed in stream order.
#include "records.h"

namespace driver {

namespace {

// Rebuilds the records of a batch together and commits them in order,
// giving back each body. False once the end of input is committed.
bool commit_batch(Session& s, BodyRing& ring, Record* batch, unsigned n)
{
    Record* records[batch_size] = {};
    for (unsigned i = 0; i < n; ++i)
        records[i] = &batch[i];
    prepare(s, records, n);
    for (unsigned i = 0; i < n; ++i) {
        bool more = commit(s, batch[i], nullptr);
        if (batch[i].body)
            release_body(ring, batch[i]);
        if (!more)
            return false;
    }
    return true;
}

// One thread's records read ahead: batch[first, n) are read whole and wait
// to be rebuilt; batch[n] may be being read.
struct SerialBatch {
    Session* session;
    BodyRing ring;
    Record batch[batch_size];
    unsigned first = 0;
    unsigned n = 0;
};

// Rebuilds and commits the records that are read whole.
void commit_waiting(SerialBatch& b)
{
    if (b.n > b.first)
        commit_batch(*b.session, b.ring, b.batch + b.first, b.n - b.first);
    b.first = b.n;
}

void serial_stall(void* arg)
{
    SerialBatch& b = *static_cast<SerialBatch*>(arg);
    commit_waiting(b);
    // Every earlier record is committed now: the line of the record being
    // read is due.
    Record& r = b.batch[b.n];
    if (r.has_header && !r.shown)
        show(*b.session, r);
}

}  // namespace

// One thread: records are read ahead up to a batch while they fit the body
// ring, then rebuilt together and committed. A read of a stream that would
// wait for its writer first lets the records read so far be written, so a
// slow pipe gets each font as soon as its record is in; and the first record
// of each batch shows its line before its body is read, as one record at a
// time would.
int run_serial(Session& s)
{
    Input in;
    open_input(in);
    // With one thread, nothing is read ahead for others: a smaller ring has
    // fewer fresh pages for the kernel to clear, which costs more than the
    // wider batches a larger one allows.
    SerialBatch b;
    b.session = &s;
    b.ring.size = one_thread_ring;
    in.stall = serial_stall;
    in.stall_arg = &b;
    for (unsigned serial = 0;; ++serial) {
        if (b.n == batch_size)
            commit_waiting(b);
        if (b.first == b.n)
            b.first = b.n = 0;
        Record& r = b.batch[b.n];
        r = Record{};
        r.serial = serial;
        bool header = read_header(r, in);
        std::size_t at = 0, gap = 0;
        if (header && b.n > b.first && !ring_place(b.ring, body_need(r), at, gap))
            commit_waiting(b);
        if (b.first == b.n && r.has_header && !r.shown)
            show(s, r);
        bool more = header;
        if (header) {
            r.body = acquire_body(b.ring, r, body_need(r));
            more = read_body(r, in);
        }
        ++b.n;
        if (!more) {
            // The end of input or a failure, committed in its turn.
            commit_waiting(b);
            finish_input(in);
            return 0;
        }
    }
}


}  // namespace driver
