// SPDX-License-Identifier: MIT
// The ordered unit alone, driven as the two programs drive it: the reading
// thread admits each item, fills the body it was lent and hands it over;
// the work and the commit are the test's own steps, and they check what the
// unit promises while it runs: work on each item once, commits strictly in
// admission order, each line once and only when it is due, bodies that
// never overlap and stay within the ring, and the ring taken back whole.
// The cases differ only in numbers: threads, batches, items in flight, the
// ring and the bodies, delays.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ordered.h"

namespace {

namespace ord = qxf::ordered;

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

struct Case {
    const char* name;
    unsigned workers;
    unsigned batch;          // items handed over at once
    unsigned in_flight;      // items admitted and not committed, at most
    unsigned items;
    std::size_t ring;        // the body ring's bytes
    std::size_t max_body;    // most bodies take 1 to max_body bytes
    unsigned edge_percent;   // bodies of an edge size instead: none, 1, 63-65, ring-1 to ring+1, 3 rings
    unsigned line_percent;   // items with a line due before their commit
    bool read_slowly;        // each line must show before its item is read whole
    unsigned max_delay_us;   // a third of the work steps and commits sleep up to this
    std::size_t batch_weight = 0;  // a worker's batch weighs at most this, or is one item
};

// An item of the test's driver.
struct Piece : ord::Item {
    std::size_t need = 0;
    bool fails = false;  // ends the run: its commit ends the process, as in the programs
    bool end = false;    // ends the run at the end of input: its commit returns false
};

// A body lent and not yet given back.
struct Lent {
    unsigned serial;
    const std::uint8_t* begin;
    const std::uint8_t* end;
};

// The byte at j of a body as the reading thread fills it, key made from the
// item's serial; the work turns every bit. Bodies of different items differ in nearly every
// byte, so a body lent over another one in flight shows at its commit.
std::uint8_t pattern(std::uint64_t key, std::size_t j)
{
    return std::uint8_t(key >> (8 * (j % 8))) ^ std::uint8_t(j / 8);
}

// The test's driver: one run of the unit with the test's steps. Each step
// records what breaks a promise in faults, which the test reports once the
// run is over. Given a pipe, each commit reports its serial there, and the
// failing item's with fail_mark; the failing commit ends the process with
// failure_status.
class Driver final : public ord::StepsOf<Piece> {
public:
    static constexpr std::uint32_t fail_mark = 0x80000000u;
    static constexpr int failure_status = 3;

    explicit Driver(const Case& c, int report_fd = -1, unsigned fail_at = ~0u,
                    bool fail_reading = false)
        : c_(c), report_fd_(report_fd), fail_at_(fail_at), fail_reading_(fail_reading),
          ring_(c.ring), works_(c.items), shown_(c.items)
    {
    }

    // The reading thread: every item, then the one that ends the run.
    void read_all()
    {
        reader = std::this_thread::get_id();
        ord::Limits limits;
        limits.workers = c_.workers;
        limits.batch = c_.batch;
        limits.in_flight = c_.in_flight;
        limits.ring_bytes = c_.ring;
        limits.batch_weight = c_.batch_weight;
        ord::Unit unit;
        ord::start(unit, *this, limits);
        for (unsigned i = 0; i < c_.items; ++i) {
            auto* p = new Piece;
            std::uint64_t r = mix(i ^ (std::uint64_t(c_.items) << 32));
            p->has_line = r % 100 < c_.line_percent;
            p->need = need_of(r >> 8);
            // The last body takes the whole ring: it fits only once every
            // byte lent before is given back.
            if (i + 1 == c_.items)
                p->need = ring_;
            p->weight = p->need;
            if (fail_reading_ && i == fail_at_) {
                // A failure found while reading needs no work: it ends the
                // run in its turn, as the item finish commits.
                p->fails = true;
                ord::admit(unit, *p, 0);
                ord::fail_in_turn(unit, *p);
            }
            ord::admit(unit, *p, p->need);
            if (p->serial != i)
                fault("item " + std::to_string(i) + " admitted as " + std::to_string(p->serial));
            lend(*p);
            if (p->body.data)
                for (std::size_t j = 0; j < p->need; ++j)
                    p->body.data[j] = pattern(mix(i), j);
            if (p->has_line && c_.read_slowly) {
                // As a reader blocked on its input: what was handed over is
                // committed meanwhile, and then this item's line is due.
                ord::dispatch(unit);
                std::unique_lock<std::mutex> hold(m_);
                line_due_.wait(hold, [&] { return shown_[i] != 0; });
            }
            ord::hand_over(unit, *p);
        }
        ending.end = true;
        ord::admit(unit, ending, 0);
        ord::finish(unit, ending);
    }

    // Set before the run: the driver refuses the unit its threads.
    bool refuse_threads = false;
    unsigned threads_asked = 0;          // on the reading thread only
    std::atomic<unsigned> beside{0};     // batches worked on beside the reading thread
    std::thread::id reader;              // the thread that runs read_all, set before it starts any

    std::vector<std::string> faults;
    std::vector<unsigned> committed;  // serials in commit order, the end's last
    unsigned discarded = 0;
    std::size_t bytes_lent = 0;
    Piece ending;  // the item that ends the run: the caller's, never discarded

    std::size_t bodies_held() const { return lent_.size(); }

private:
    std::size_t need_of(std::uint64_t r) const
    {
        if (r % 100 >= c_.edge_percent)
            return 1 + (r >> 8) % c_.max_body;
        const std::size_t edges[] = {0, 1, 63, 64, 65, ring_ - 1, ring_, ring_ + 1, 3 * ring_};
        return edges[(r >> 8) % std::size(edges)];
    }

    void fault(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(m_);
        note(what);
    }

    void delay(unsigned serial, std::uint64_t salt) const
    {
        std::uint64_t r = mix(serial * 3 + salt);
        if (c_.max_delay_us > 0 && r % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds((r >> 8) % c_.max_delay_us));
    }

    // On the reading thread, once admit returns: the item is within the
    // bound on items in flight and its body within the ring's bounds.
    void lend(const Piece& p)
    {
        std::lock_guard<std::mutex> hold(m_);
        unsigned serial = p.serial;
        if (serial + 1 - committed.size() > c_.in_flight)
            note("item " + std::to_string(serial) + " admitted beyond the items in flight");
        if (p.need == 0) {
            if (p.body.data)
                note("item " + std::to_string(serial) + " lent a body it did not ask for");
            return;
        }
        if (!p.body.data) {
            note("item " + std::to_string(serial) + " lent no body");
            return;
        }
        Lent l{serial, p.body.data, p.body.data + p.need};
        std::size_t held = p.need;
        for (const Lent& o : lent_) {
            if (l.begin < o.end && o.begin < l.end)
                note("the bodies of items " + std::to_string(o.serial) + " and " +
                     std::to_string(serial) + " overlap");
            held += std::size_t(o.end - o.begin);
        }
        bool alone = p.need > ring_;
        if (alone && !lent_.empty())
            note("body " + std::to_string(serial) + ", larger than the ring, lent beside others");
        if (!alone && lent_alone_)
            note("body " + std::to_string(serial) + " lent beside one larger than the ring");
        if (!alone && held > ring_)
            note("bodies held beyond the ring at item " + std::to_string(serial));
        // Between two bodies larger than the ring, every body lies in the
        // one mapping of the ring, however often it is lapped.
        if (alone) {
            window_ = {};
        } else {
            if (!window_.begin || l.begin < window_.begin)
                window_.begin = l.begin;
            if (!window_.end || l.end > window_.end)
                window_.end = l.end;
            if (std::size_t(window_.end - window_.begin) > ring_)
                note("bodies spread beyond the ring's bytes at item " + std::to_string(serial));
        }
        lent_alone_ = alone;
        lent_.push_back(l);
        bytes_lent += p.need;
    }

    // With m_ held.
    void note(const std::string& what)
    {
        if (faults.size() < 10)
            faults.push_back(what);
    }

    bool before_threads() override
    {
        ++threads_asked;
        return !refuse_threads;
    }

    void work(ord::Batch<Piece>& items) override
    {
        Driver& run = *this;
        unsigned n = items.size();
        beside += std::this_thread::get_id() != reader;
        if (n == 0 || n > ord::batch_size)
            run.fault("a batch of " + std::to_string(n) + " items");
        std::size_t weight = 0;
        for (unsigned i = 0; i < n; ++i)
            weight += items[i].weight;
        if (std::this_thread::get_id() != reader && c_.batch_weight != 0 && n > 1 &&
            weight > c_.batch_weight)
            run.fault("a worker's batch of " + std::to_string(weight) + " bytes");
        for (unsigned i = 1; i < n; ++i)
            if (items[i - 1].serial >= items[i].serial)
                run.fault("a batch out of order at item " + std::to_string(items[i].serial));
        // Worked on from the middle of the batch round, so that later items
        // end first; some are handed back as soon as they are done, and may
        // be committed (and freed) while the rest is worked on.
        for (unsigned j = 0; j < n; ++j) {
            unsigned i = (j + n / 2) % n;
            Piece& p = items[i];
            // Only this thread owns the item now; the commit reads it after.
            ++run.works_[p.serial];
            run.delay(p.serial, 1);
            std::uint64_t key = mix(p.serial);
            if (p.body.data)
                for (std::size_t j = 0; j < p.need; ++j) {
                    if (p.body.data[j] != pattern(key, j)) {
                        run.fault("body " + std::to_string(p.serial) + " changed before its work");
                        break;
                    }
                    p.body.data[j] = std::uint8_t(~p.body.data[j]);
                }
            if (!run.fail_reading_ && p.serial == run.fail_at_)
                p.fails = true;
            if (mix(p.serial) >> 7 & 1)
                items.done(i);
        }
    }

    void show_line(Piece& item) override
    {
        Driver& run = *this;
        std::lock_guard<std::mutex> hold(run.m_);
        unsigned serial = item.serial;
        if (!item.has_line)
            run.note("a line shown for item " + std::to_string(serial) + ", which has none");
        if (run.shown_[serial]++)
            run.note("the line of item " + std::to_string(serial) + " shown twice");
        if (run.committed.size() != serial)
            run.note("the line of item " + std::to_string(serial) + " shown with " +
                     std::to_string(run.committed.size()) + " items committed");
        run.line_due_.notify_all();
    }

    ord::Verdict commit(Piece& p) override
    {
        Driver& run = *this;
        unsigned serial = p.serial;
        if (p.end) {
            std::lock_guard<std::mutex> hold(run.m_);
            run.committed.push_back(serial);
            return ord::Verdict::end;
        }
        std::uint64_t key = mix(serial);
        if (p.body.data)
            for (std::size_t j = 0; j < p.need; ++j)
                if (p.body.data[j] != std::uint8_t(~pattern(key, j))) {
                    run.fault("body " + std::to_string(serial) + " changed before its commit");
                    break;
                }
        {
            std::lock_guard<std::mutex> hold(run.m_);
            if (serial != run.committed.size())
                run.note("item " + std::to_string(serial) + " committed after " +
                         std::to_string(run.committed.size()) + " items");
            run.committed.push_back(serial);
            if (!p.fails && run.works_[serial] != 1)
                run.note("item " + std::to_string(serial) + " worked on " +
                         std::to_string(run.works_[serial]) + " times");
            if (p.has_line != (run.shown_[serial] == 1))
                run.note("item " + std::to_string(serial) + " committed without its line shown once");
            // Given back once this returns: no later body may be lent
            // where it lies until then.
            for (std::size_t k = 0; k < run.lent_.size(); ++k)
                if (run.lent_[k].serial == serial) {
                    if (k != 0)
                        run.note("body " + std::to_string(serial) + " given back before an older one");
                    run.lent_.erase(run.lent_.begin() + std::ptrdiff_t(k));
                    run.lent_alone_ = false;
                    break;
                }
        }
        run.delay(serial, 2);
        if (run.report_fd_ >= 0) {
            std::uint32_t word = serial | (p.fails ? fail_mark : 0);
            if (write(run.report_fd_, &word, sizeof word) != sizeof word)
                _exit(5);
        }
        if (p.fails) {
            // As the programs end a failing run: at once, other threads at
            // work, with the failure's status.
            std::lock_guard<std::mutex> hold(run.m_);
            for (const std::string& f : run.faults)
                std::fprintf(stderr, "%s\n", f.c_str());
            _exit(run.faults.empty() ? failure_status : 2);
        }
        return ord::Verdict::go_on;
    }

    void discard(Piece* p) override
    {
        Driver& run = *this;
        {
            std::lock_guard<std::mutex> hold(run.m_);
            if (p->serial >= run.committed.size() || p->end)
                run.note("item " + std::to_string(p->serial) + " discarded before its commit");
            ++run.discarded;
        }
        delete p;
    }

    const Case c_;
    const int report_fd_;
    const unsigned fail_at_;
    const bool fail_reading_;
    std::size_t ring_;

    std::mutex m_;
    std::condition_variable line_due_;
    std::vector<unsigned> works_;       // by serial: the work step's thread, then the commit's
    std::vector<unsigned char> shown_;  // by serial, m_
    std::vector<Lent> lent_;            // oldest first, m_
    bool lent_alone_ = false;           // m_
    Lent window_{0, nullptr, nullptr};  // m_
};

std::string joined(const std::vector<std::string>& faults)
{
    std::string all;
    for (const std::string& f : faults)
        all += f + "\n";
    return all;
}

// What a run of a case left once it is over: every item committed once, in
// order, the end last; every item but the end discarded; every body given
// back.
void expect_whole_run(const Driver& run, const Case& c)
{
    EXPECT_EQ(run.faults, std::vector<std::string>{}) << joined(run.faults);
    EXPECT_EQ(run.committed.size(), c.items + 1u);
    for (unsigned i = 0; i < run.committed.size(); ++i)
        if (run.committed[i] != i) {
            ADD_FAILURE() << "commit " << i << " was item " << run.committed[i];
            break;
        }
    EXPECT_EQ(run.ending.serial, c.items);
    EXPECT_EQ(run.discarded, c.items);
    EXPECT_EQ(run.bodies_held(), 0u);
}

// Runs a case to its end and checks what the run left; returns the body
// bytes lent.
std::size_t run_to_end(const Case& c)
{
    SCOPED_TRACE(c.name);
    Driver run(c);
    run.read_all();
    expect_whole_run(run, c);
    return run.bytes_lent;
}

// Work with random delays on several threads, in batches of every size: the
// commits keep the order of admission, each item is worked on and committed
// once, and each line shows once every earlier item is committed.
TEST(Ordered, CommitsEveryItemOnceInAdmissionOrder)
{
    const Case cases[] = {
        // name                       workers batch flight items  ring  body edge line slow delay
        {"one thread",                      0,   32, 1024,  2000, 65536, 512,  2,  30, false, 100},
        {"one thread, the longest batches", 0,  128, 1024,  2000, 262144, 512, 2,  30, false, 100},
        {"one worker, one at a time",       1,    1, 1024,  1000, 65536, 512,  2,  30, false, 100},
        {"few workers, small batches",      3,    2,   16,  2000, 65536, 512,  2,  30, false, 200},
        {"every worker, whole batches",     8,   32, 1024,  4000, 65536, 512,  2,  30, false, 100},
        {"every worker, longest hand-overs", 8, 128, 1024,  4000, 262144, 512, 2,  30, false, 100},
        {"every worker, batches by weight", 8,  16, 1024,  4000, 65536, 512,  2,  30, false, 100, 1500},
        {"every worker, one in flight",     8,    4,    1,   300, 65536, 512,  2,  30, false,  50},
        {"lines due while items are read",  4,    8,  256,  1000, 65536, 512,  2,  60, true,  200},
        {"lines due, one thread",           0,    8,  256,  1000, 65536, 512,  2,  60, true,  100},
    };
    for (const Case& c : cases)
        run_to_end(c);
}

// Bodies of assorted sizes over many laps of the ring: none overlaps another
// lent at the same time, those held stay within the ring, one larger than
// the ring is lent alone, and the ring is given back whole (the last body of
// each run takes all of it).
TEST(Ordered, BodyRingLendsApartAndTakesBackWhatItLent)
{
    const Case cases[] = {
        // name                       workers batch flight items  ring   body edge line slow delay
        {"small ring, large bodies",        4,    8, 1024,  2000,  8192, 3000, 10,  0, false, 50},
        {"small ring, one thread",          0,    8, 1024,  2000,  8192, 3000, 10,  0, false, 0},
        {"many small bodies per lap",       8,   16, 1024,  6000, 65536,  300,  1,  0, false, 20},
        {"bodies of any size up to a ring", 2,    2,   64,  1500, 16384, 16384, 5,  0, false, 50},
    };
    for (const Case& c : cases)
        EXPECT_GT(run_to_end(c), 50 * c.ring) << c.name;
}

// The driver is asked once, before the unit's first thread: where it
// refuses, the reading thread works on every item itself and the run is
// the same; where it agrees, batches are worked on beside the reading one.
TEST(Ordered, AsksTheDriverBeforeItsFirstThread)
{
    const Case c{"many items", 8, 4, 1024, 2000, 65536, 512, 2, 30, false, 50};
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "threads refused" : "threads allowed");
        Driver run(c);
        run.refuse_threads = refuse;
        run.read_all();
        expect_whole_run(run, c);
        EXPECT_EQ(run.threads_asked, 1u);
        if (refuse)
            EXPECT_EQ(run.beside.load(), 0u);
        else
            EXPECT_GT(run.beside.load(), 0u);
    }
}

struct Failing {
    const char* name;
    unsigned workers;
    unsigned batch;
    unsigned in_flight;
    unsigned items;
    unsigned fail_at;   // the item that fails
    bool reading;       // found by the reading thread, which ends the run there; else by its work
    unsigned max_delay_us;
};

// A failing item ends the run as the programs end it: its commit ends the
// process at once, with later items admitted and at work on other threads.
// The run goes in a child, which reports each commit through a pipe: every
// item before the failing one is committed, in order, then the failing one,
// and no later one.
TEST(Ordered, FailingItemEndsTheRunAfterEveryEarlierItemAndBeforeAnyLater)
{
    const Failing cases[] = {
        // name                          workers batch flight items fail reading delay
        {"first item fails",                   4,    4,  256,  400,   0, false, 100},
        {"an item amid many at work",          8,    8, 1024, 2000, 700, false, 100},
        {"an item amid few in flight",         3,    2,    8,  500, 250, false, 200},
        {"an item on one thread",              0,   32, 1024,  500, 333, false, 50},
        {"the last item fails",                8,   32, 1024,  600, 599, false, 50},
        {"found while reading",                8,    8, 1024, 2000, 700, true,  200},
        {"found while reading, one thread",    0,   32, 1024,  500, 333, true,  50},
        {"found while reading the first",      8,    8, 1024,  500,   0, true,  50},
    };
    for (const Failing& f : cases) {
        SCOPED_TRACE(f.name);
        Case c{f.name, f.workers, f.batch, f.in_flight, f.items, 65536, 4096, 2, 30, false,
               f.max_delay_us};
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            Driver run(c, report[1], f.fail_at, f.reading);
            run.read_all();
            for (const std::string& fault : run.faults)
                std::fprintf(stderr, "%s\n", fault.c_str());
            _exit(4);  // the run ended without the failure
        }
        close(report[1]);
        std::vector<std::uint32_t> commits;
        std::uint32_t word;
        while (read(report[0], &word, sizeof word) == sizeof word)
            commits.push_back(word);
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), Driver::failure_status)
            << "2: the run broke a promise; 4: it did not end; 5: its report was lost";
        std::vector<std::uint32_t> expected;
        for (unsigned i = 0; i < f.fail_at; ++i)
            expected.push_back(i);
        expected.push_back(f.fail_at | Driver::fail_mark);
        EXPECT_EQ(commits, expected);
    }
}

}  // namespace

namespace {

// Steps whose first batch hands its first item back, then holds the rest
// until that item is committed, or for at most a few seconds.
class HoldingSteps final : public ord::StepsOf<Piece> {
public:
    void work(ord::Batch<Piece>& items) override
    {
        if (items[0].serial != 0)
            return;
        // Time for the reading thread to wait for room before the item
        // comes back; coming back earlier only lets the fault go unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        items.done(0);
        {
            std::unique_lock<std::mutex> hold(m_);
            first_committed_ =
                cv_.wait_for(hold, std::chrono::seconds(5), [&] { return committed_.size() > 0; });
        }
        // The item may be freed by now: a second call must not touch it
        // (which the sanitizer builds see).
        items.done(0);
    }

    ord::Verdict commit(Piece& p) override
    {
        std::lock_guard<std::mutex> hold(m_);
        committed_.push_back(p.serial);
        cv_.notify_all();
        return p.end ? ord::Verdict::end : ord::Verdict::go_on;
    }

    bool first_committed_ = false;  // while its batch was at work
    std::vector<unsigned> committed_;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

}  // namespace

// An item handed back is committed while the rest of its batch is at work:
// the reading thread, waiting for room that only that commit gives, is
// woken to commit it, since the worker holding the batch never commits.
TEST(Ordered, HandedBackItemIsCommittedWhileItsBatchIsAtWork)
{
    HoldingSteps steps;
    ord::Limits limits;
    limits.workers = 1;
    limits.batch = 2;
    limits.in_flight = 2;
    limits.ring_bytes = 1 << 16;
    ord::Unit unit;
    ord::start(unit, steps, limits);
    for (int i = 0; i < 3; ++i) {
        auto* p = new Piece;
        ord::admit(unit, *p, 0);  // the third waits for the first's commit
        ord::hand_over(unit, *p);
    }
    Piece ending;
    ending.end = true;
    ord::admit(unit, ending, 0);
    ord::finish(unit, ending);
    ord::release(unit);
    EXPECT_TRUE(steps.first_committed_);
    EXPECT_EQ(steps.committed_, (std::vector<unsigned>{0, 1, 2, 3}));
}
