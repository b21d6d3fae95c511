// SPDX-License-Identifier: MIT
// A run on several cores keeps every promise of a run of one record at a
// time: the memory bound, the address space it needs, where it leaves a
// shared input, the caller's blocked signals, and when a record's line
// shows. Each case runs on one core and on two and must give the same.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"

namespace {

using Clock = std::chrono::steady_clock;

using cli::record;

// A body of about n bytes: a plain part, the marker and lines of text with
// no charstrings, which rebuilds like any font of that size.
std::string body_of(std::size_t n)
{
    std::string body = "%!PS-AdobeFont-1.0: Synthetic 1\npppppppp\ne\n";
    const std::string line = "/x 1 def % " + std::string(52, 'f') + "\n";
    while (body.size() + line.size() <= n)
        body += line;
    return body;
}

struct Stream {
    std::string bytes;
    std::size_t largest = 0;  // body bytes
    std::size_t records = 0;
};

void add(Stream& s, const std::string& name, std::size_t size)
{
    std::string body = body_of(size);
    s.largest = std::max(s.largest, body.size());
    s.bytes += record(name, body);
    ++s.records;
}

// Forty records of 2.6 to 3.0 MiB: three of them never fit the window.
Stream large_records()
{
    std::mt19937 random(1);
    Stream s;
    for (int i = 0; i < 40; ++i)
        add(s, "b" + std::to_string(i) + ".pfb",
            std::uniform_int_distribution<std::size_t>(2726297, 3145728)(random));
    return s;
}

// Small fonts, one record of 60 MiB alone, small fonts again.
Stream one_huge_record()
{
    std::mt19937 random(2);
    Stream s;
    for (int i = 0; i < 60; ++i) {
        if (i == 30)
            add(s, "huge.pfb", std::size_t(60) << 20);
        add(s, "s" + std::to_string(i) + ".pfb",
            std::uniform_int_distribution<std::size_t>(20000, 200000)(random));
    }
    return s;
}

// The bound the documentation states: bodies in flight are the larger of
// the 8 MiB read-ahead window and the largest record, plus under 2 MiB of
// resident memory and under 4 MiB of address space for everything else.
// Linked dynamically (as the Debian package is), the program also maps the
// shared C library and the loader and touches their pages at start-up,
// about 2 MiB resident and 4.5 MiB of address space more: under 4 MiB and
// 8 MiB then. From a regular file, bodies are read where they lie: each
// thread that rebuilds (one on one core; on several, one worker per core
// and the reading thread) holds the bodies it rebuilds, 8 MiB on one core
// and a share of 16 MiB on several, or the one larger record, and fonts
// that could not be written ahead are kept within 8 MiB.
constexpr long fixed_resident_kib = QXF_PROGRAMS_STATIC ? 2048 : 4096;
constexpr long fixed_address_kib = QXF_PROGRAMS_STATIC ? 4096 : 8192;
constexpr long window_kib = 8 << 10;
long largest_kib(const Stream& s)
{
    return long((s.largest + 100 + 1023) / 1024);
}
long body_bound_kib(const Stream& s)
{
    return std::max(window_kib, largest_kib(s));
}
long file_bound_kib(const Stream& s, int cores)
{
    const long threads = cores == 1 ? 1 : cores + 1;
    const long share_kib = cores == 1 ? 8 << 10 : (16 << 10) / cores;
    return window_kib + threads * std::max(share_kib, largest_kib(s));
}

const int core_counts[] = {1, 2};

cli::Result unpack_at(const Stream& s, int cores, long long as_limit = -1)
{
    cli::Scratch dir;
    cli::Run run = cli::from_stdin(s.bytes, dir.path());
    run.cores = cores;
    run.as_limit = as_limit;
    run.timeout_seconds = 120;
    return cli::run(QXFUNPACK_PATH, run);
}

// Sanitizer runtimes hold memory and address space of their own.
constexpr bool measures_memory = cli::address_space_limits_work;

struct Peak {
    int status = -1;
    long resident_kib = 0;  // VmHWM
    long virtual_kib = 0;   // VmPeak
};

long status_field(const std::string& status, const std::string& field)
{
    std::size_t at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

// The program's own peaks, read at its exit: a child's resource usage
// would count the test process it was forked from. resource, unless -1, is
// limited to limit bytes.
Peak unpack_peak(const Stream& s, int cores, int resource = -1, rlim_t limit = 0,
                 bool from_pipe = false)
{
    cli::Scratch input, dir;
    cli::write_file(input / "stream", s.bytes);
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    cli::first_cores(cores, &cpus);
    Peak peak;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((input / "stream").c_str(), O_RDONLY);
        // From a pipe, a child of its own writes the stream into it.
        int ends[2];
        if (from_pipe && in >= 0 && pipe(ends) == 0) {
            pid_t writer = fork();
            if (writer == 0) {
                close(ends[0]);
                char buffer[65536];
                ssize_t n;
                while ((n = read(in, buffer, sizeof buffer)) > 0)
                    if (write(ends[1], buffer, std::size_t(n)) != n)
                        _exit(1);
                _exit(0);
            }
            close(ends[1]);
            close(in);
            in = writer < 0 ? -1 : ends[0];
        }
        int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
            chdir(dir.path().c_str()) != 0 || sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            _exit(126);
        rlimit bound = {limit, limit};
        if (resource >= 0 && setrlimit(resource, &bound) != 0)
            _exit(126);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execl(QXFUNPACK_PATH, QXFUNPACK_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
        return peak;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(long(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    for (;;) {
        if (waitpid(pid, &st, 0) != pid)
            return peak;
        if (WIFEXITED(st)) {
            peak.status = WEXITSTATUS(st);
            return peak;
        }
        if (WIFSIGNALED(st))
            return peak;
        int inject = 0;
        if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::string status = cli::read_file("/proc/" + std::to_string(pid) + "/status")
                                     .value_or("");
            peak.resident_kib = status_field(status, "VmHWM");
            peak.virtual_kib = status_field(status, "VmPeak");
        } else if (WSTOPSIG(st) != SIGTRAP) {
            inject = WSTOPSIG(st);
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(inject)));
    }
}

TEST(Pipeline, PeakMemoryWithinTheStatedBound)
{
    if (!measures_memory)
        GTEST_SKIP() << "a sanitizer's runtime holds memory of its own";
    for (const Stream& s : {large_records(), one_huge_record()}) {
        SCOPED_TRACE(std::to_string(s.records) + " records, the largest of " +
                     std::to_string(s.largest) + " bytes");
        for (bool from_pipe : {false, true}) {
            for (int cores : core_counts) {
                SCOPED_TRACE(std::to_string(cores) + " cores" + (from_pipe ? ", from a pipe" : ""));
                Peak p = unpack_peak(s, cores, -1, 0, from_pipe);
                const long bound = from_pipe ? body_bound_kib(s) : file_bound_kib(s, cores);
                EXPECT_EQ(p.status, 0);
                EXPECT_GT(p.resident_kib, 0);
                EXPECT_LT(p.resident_kib, bound + fixed_resident_kib);
                EXPECT_LT(p.virtual_kib, bound + fixed_address_kib);
                std::printf("%zu records, %d cores, from a %s: %ld KiB resident, %ld KiB virtual; "
                            "bodies bounded by %ld KiB\n",
                            s.records, cores, from_pipe ? "pipe" : "file", p.resident_kib,
                            p.virtual_kib, bound);
            }
        }
    }
}

// Under a limit on memory a run keeps to one thread and reads ahead no more
// than 2 MiB of records, whatever the number of cores: 60 records of 150 to
// 300 KB would fill the 8 MiB window of a run without a limit.
TEST(Pipeline, PeakMemoryUnderAMemoryLimit)
{
    if (!measures_memory)
        GTEST_SKIP() << "a sanitizer's runtime holds memory of its own";
    std::mt19937 random(3);
    Stream s;
    for (int i = 0; i < 60; ++i)
        add(s, "m" + std::to_string(i) + ".pfb",
            std::uniform_int_distribution<std::size_t>(150000, 300000)(random));
    const struct {
        const char* label;
        int resource;
    } limits[] = {{"address space", RLIMIT_AS}, {"data size", RLIMIT_DATA}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.label);
        for (int cores : core_counts) {
            SCOPED_TRACE(std::to_string(cores) + " cores");
            Peak p = unpack_peak(s, cores, l.resource, rlim_t(256) << 20);
            EXPECT_EQ(p.status, 0);
            EXPECT_GT(p.resident_kib, 0);
            EXPECT_LT(p.resident_kib, 2048 + fixed_resident_kib);
        }
    }
}

// An address-space limit at the stated bound, which one record at a time
// fits in, is met on several cores too.
TEST(Pipeline, AddressSpaceWithinTheStatedBound)
{
    if (!measures_memory)
        GTEST_SKIP() << "a sanitizer's runtime reserves address space of its own";
    for (const Stream& s : {large_records(), one_huge_record()}) {
        const long long limit = (body_bound_kib(s) + fixed_address_kib) * 1024LL;
        SCOPED_TRACE(std::to_string(s.records) + " records, limit " + std::to_string(limit));
        for (int cores : core_counts) {
            SCOPED_TRACE(std::to_string(cores) + " cores");
            cli::Result r = unpack_at(s, cores, limit);
            EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() - std::min<std::size_t>(200, r.err.size()));
        }
    }
}

// A failure leaves a shared input where reading the stream in order up to
// the failing record leaves it, so that the next reader of the same
// descriptor gets the same bytes.
TEST(Pipeline, InputOffsetAfterAFailure)
{
    Stream three;
    add(three, "a.pfb", 100000);
    add(three, "b.pfb", 300000);
    add(three, "c.pfb", 50000);
    const std::string tail = record("c.pfb", body_of(50000));
    std::string bad = three.bytes;
    // The middle record loses its marker: it fails once rebuilt.
    std::size_t b = bad.find("%!qxf", 10);
    bad.replace(bad.find("\ne\n", b), 3, "\nX\n");
    const struct {
        const char* label;
        std::string stream;
        int status;
        long long left;
    } cases[] = {
        {"a trailing byte", three.bytes + "\n", 2, 0},
        {"a cut body", three.bytes.substr(0, three.bytes.size() - 10), 8, 0},
        {"a bad middle record", bad, 10, (long long)tail.size()},
        {"no failure", three.bytes, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (int cores : core_counts) {
            SCOPED_TRACE(std::to_string(cores) + " cores");
            cli::Scratch dir;
            cli::Run run = cli::from_stdin(c.stream, dir.path());
            run.cores = cores;
            cli::Result r = cli::run(QXFUNPACK_PATH, run);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.file_left, c.left);
        }
    }
}

// ---- Runs fed while they go ------------------------------------------------

// qxfunpack on a pipe that the test fills as it goes, its standard error
// read line by line as it comes.
struct LiveRun {
    pid_t pid = -1;
    int in = -1;
    int err = -1;
    std::string seen;  // standard error so far

    LiveRun(const std::string& cwd, int cores, bool block_term)
    {
        int i[2], e[2];
        if (pipe2(i, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
            return;
        cpu_set_t cpus;
        sched_getaffinity(0, sizeof cpus, &cpus);
        cli::first_cores(cores, &cpus);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (dup2(i[0], 0) < 0 || dup2(null, 1) < 0 || dup2(e[1], 2) < 0 ||
                chdir(cwd.c_str()) != 0 || sched_setaffinity(0, sizeof cpus, &cpus) != 0)
                _exit(126);
            sigset_t mask;
            sigemptyset(&mask);
            if (block_term)
                sigaddset(&mask, SIGTERM);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            signal(SIGPIPE, SIG_DFL);
            execl(QXFUNPACK_PATH, QXFUNPACK_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(i[0]);
        close(e[1]);
        in = i[1];
        err = e[0];
    }
    ~LiveRun()
    {
        if (in >= 0)
            close(in);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err >= 0)
            close(err);
    }

    void send(const std::string& bytes)
    {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = write(in, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += std::size_t(n);
        }
    }

    // Reads standard error until it holds text or the time is up.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (seen.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p = {err, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(err, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen.append(buf, std::size_t(n));
        }
        return true;
    }

    // Ends the input and waits for the exit status (-1 for a signal).
    int finish()
    {
        close(in);
        in = -1;
        wait_for("\x01", std::chrono::milliseconds(10000));  // up to the end of stderr
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

std::string line_of(const std::string& name, std::size_t length)
{
    return "extracting filename=(" + name + ") from_len=" + std::to_string(length) + "\n";
}

// A signal the caller blocked stays pending, as in a run of one thread:
// the run goes on to its end.
TEST(Pipeline, SignalBlockedByTheCallerStaysBlocked)
{
    const std::string body = body_of(200000);
    for (int cores : core_counts) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Scratch dir;
        LiveRun run(dir.path(), cores, true);
        ASSERT_GT(run.pid, 0);
        for (int i = 0; i < 4; ++i)
            run.send(record("f" + std::to_string(i) + ".pfb", body));
        ASSERT_TRUE(run.wait_for(line_of("f3.pfb", body.size()), std::chrono::seconds(10)));
        kill(run.pid, SIGTERM);
        run.send(record("g.pfb", body));
        EXPECT_EQ(run.finish(), 0) << run.seen;
        EXPECT_EQ(cli::list_dir(dir.path()).size(), 5u);
    }
}

// A record's line shows as soon as every earlier record is committed, even
// while its body is still on its way.
TEST(Pipeline, LineShowsWhileTheBodyStalls)
{
    const std::string a = body_of(50000), b = body_of(3 << 20), c = body_of(50000);
    const std::string c_record = record("c.pfb", c);
    const std::size_t c_header = c_record.find('\n') + 1;
    for (int cores : core_counts) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Scratch dir;
        LiveRun run(dir.path(), cores, false);
        ASSERT_GT(run.pid, 0);
        run.send(record("a.pfb", a) + record("b.pfb", b) + c_record.substr(0, c_header + 100));
        // The stall: nothing more comes for a while. The line can show only
        // during it, so the wait bounds just the rebuild of a and b, which a
        // sanitizer's runtime makes many times slower beside other tests.
        const std::chrono::milliseconds stall(cli::sanitized ? 15000 : 1500);
        EXPECT_TRUE(run.wait_for(line_of("c.pfb", c.size()), stall)) << run.seen;
        run.send(c_record.substr(c_header + 100));
        EXPECT_EQ(run.finish(), 0) << run.seen;
        EXPECT_EQ(cli::list_dir(dir.path()).size(), 3u);
    }
}

}  // namespace
