// SPDX-License-Identifier: MIT
// qxfunpack on a disk that fills up. A stream of records is unpacked onto a
// small tmpfs twice: pinned to one core, where records are written one after
// another, and on every core, where records are read and rebuilt ahead of
// the one being written. Wherever the disk fills, both runs must end with the
// same status and messages and leave the same files, the fonts of the records
// before the one that failed and nothing else: no temporary, nothing of a
// later record.
//
// Each run happens in a child process that makes its tmpfs attached to no
// folder and works in it through a descriptor, so the tmpfs is seen by no
// other process, needs no mount point (/ need not be one, as in a chroot)
// and goes away with the child.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "pfb_fixture.h"
#include "unpack_failures.h"

namespace {

using Tree = std::map<std::string, std::string>;

std::string error_text()
{
    return std::strerror(errno);
}

// ---- Streams ---------------------------------------------------------------

// A record's name and the comment lines that pad its font's cleartext.
struct Entry {
    std::string name;
    int padding;
};

struct Stream {
    std::string bytes;
    std::vector<std::string> names;  // in stream order, all different
    std::vector<std::string> lines;  // each record's informational line
    std::vector<std::string> fonts;  // each record's rebuilt font
    Tree tree;                       // what the whole stream writes
};

// The records as the packer makes them, and the fonts they rebuild to on a
// disk with room for all of them.
Stream make_stream(const std::vector<Entry>& entries)
{
    Stream s;
    cli::Scratch work;
    for (const Entry& e : entries) {
        cli::Result r = cli::pack_in(QXFPACK_PATH, work.path(), e.name,
                                     fixture::text(fixture::pfb(fixture::padded_font(e.padding))));
        EXPECT_EQ(r.status, 0) << r.err;
        s.bytes += r.out;
        s.names.push_back(e.name);
        // "%!qxf LENGTH NAME\n": the line repeats the length the header states.
        const std::size_t length_end = r.out.find(' ', 6);
        s.lines.push_back("extracting filename=(" + e.name +
                          ") from_len=" + r.out.substr(6, length_end - 6) + "\n");
    }
    cli::Scratch out;
    cli::Result r = cli::run(QXFUNPACK_PATH, cli::from_stdin(s.bytes, out.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    s.tree = cli::snapshot(out.path());
    for (const std::string& name : s.names)
        s.fonts.push_back(s.tree[name]);
    return s;
}

// Small fonts, of which a run holds many at once, among fonts of real size
// (tens of KiB); the first takes more than a page, so that a disk of one
// page has no room for any.
Stream flat_stream()
{
    const int paddings[] = {120, 0, 40, 600, 5, 0, 300, 70, 10, 450, 0, 200, 25, 0};
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < std::size(paddings); ++i)
        entries.push_back({"f" + std::to_string(i) + ".pfb", paddings[i]});
    return make_stream(entries);
}

// Records whose folders a run must make, some of them on a full disk.
Stream folder_stream()
{
    return make_stream({{"a/x.pfb", 100},
                        {"a/b/y.pfb", 0},
                        {"top.pfb", 250},
                        {"a/b/c/z.pfb", 30},
                        {"d/e/w.pfb", 0},
                        {"a/v.pfb", 60},
                        {"d/u.pfb", 10}});
}

// ---- One run on a tmpfs ----------------------------------------------------

struct Outcome {
    bool ran = false;
    bool permitted = true;  // false: this user may not mount a tmpfs here
    std::string why;        // what kept it from running
    int status = -1;
    int signal = 0;
    bool timed_out = false;
    std::string err;
    Tree tree;
    unsigned long long free_blocks = 0;  // left on the tmpfs after the run
};

// The child reports its outcome through a pipe as length-prefixed fields.
void put(std::string& out, const std::string& field)
{
    const std::uint64_t n = field.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += field;
}

std::string encode(const Outcome& o)
{
    std::string out;
    for (const std::string& field :
         {std::to_string(o.ran), std::to_string(o.permitted), o.why, std::to_string(o.status),
          std::to_string(o.signal), std::to_string(o.timed_out), o.err,
          std::to_string(o.free_blocks)})
        put(out, field);
    for (const auto& [name, content] : o.tree) {
        put(out, name);
        put(out, content);
    }
    return out;
}

Outcome decode(const std::string& in)
{
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < in.size();) {
        std::uint64_t n = 0;
        if (in.size() - at < sizeof n)
            break;
        std::memcpy(&n, in.data() + at, sizeof n);
        at += sizeof n;
        if (in.size() - at < n)
            break;
        fields.push_back(in.substr(at, n));
        at += n;
    }
    Outcome o;
    if (fields.size() < 8 || fields.size() % 2 != 0) {
        o.why = "the child's report is cut short";
        return o;
    }
    o.ran = fields[0] == "1";
    o.permitted = fields[1] == "1";
    o.why = fields[2];
    o.status = std::stoi(fields[3]);
    o.signal = std::stoi(fields[4]);
    o.timed_out = fields[5] == "1";
    o.err = fields[6];
    o.free_blocks = std::stoull(fields[7]);
    for (std::size_t i = 8; i + 1 < fields.size(); i += 2)
        o.tree[fields[i]] = fields[i + 1];
    return o;
}

bool write_text(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    return close(fd) == 0 && ok;
}

// Puts this process in a user namespace of its own, with a mount namespace
// that it owns, where the kernel lets an ordinary user make a tmpfs (not in a
// chroot, for one). Returns why not, or "" when it is done.
std::string enter_user_namespace(bool& permitted)
{
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        permitted = false;
        return "mounting is not permitted: not root, and no user namespace (" + error_text() +
               ")";
    }
    // The same user inside, so that qxfunpack runs without privileges.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
        !write_text("/proc/self/gid_map", gid + " " + gid + " 1\n"))
        return "mapping the user into its namespace: " + error_text();
    return "";
}

// A tmpfs with options ("size=4k", "nr_inodes=3") that is mounted nowhere:
// its descriptor is the only way in, so no other process sees it and no
// mount can propagate from it. Returns the descriptor, or -1 and why not;
// permitted is cleared where this process may not make one at all.
int detached_tmpfs(const std::string& options, std::string& why, bool& permitted)
{
    int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (fs < 0) {
        // ENOSYS: a kernel before 5.2, or a filter that hides the call.
        permitted = errno != EPERM && errno != ENOSYS;
        why = "fsopen(tmpfs): " + error_text();
        return -1;
    }
    for (std::size_t at = 0; at < options.size();) {
        std::size_t end = options.find(',', at);
        if (end == std::string::npos)
            end = options.size();
        const std::string option = options.substr(at, end - at);
        const std::size_t eq = option.find('=');
        const std::string key = option.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
        if (fsconfig(fs, FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0) {
            why = "tmpfs option " + option + ": " + error_text();
            close(fs);
            return -1;
        }
        at = end + 1;
    }
    int m = -1;
    if (fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        why = "making the tmpfs: " + error_text();
    else if ((m = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)) < 0)
        why = "fsmount: " + error_text();
    close(fs);
    return m;
}

// In the child: makes the tmpfs, as root directly and as any other user in
// namespaces of its own, and runs qxfunpack in it on the stream, on one core
// (set in its process before exec, so that it takes the path of one thread)
// or, with cores 0, on every core this one may use; args are its options.
Outcome run_on_tmpfs(const std::string& stream, const std::string& options, int cores,
                     const std::vector<std::string>& args)
{
    Outcome o;
    int tmpfs = detached_tmpfs(options, o.why, o.permitted);
    if (tmpfs < 0 && !o.permitted && geteuid() != 0) {
        o.permitted = true;
        o.why = enter_user_namespace(o.permitted);
        if (o.why.empty())
            tmpfs = detached_tmpfs(options, o.why, o.permitted);
    }
    if (tmpfs < 0)
        return o;
    // qxfunpack inherits this working directory, the tmpfs's root.
    if (fchdir(tmpfs) != 0) {
        o.why = "fchdir into the tmpfs: " + error_text();
        return o;
    }
    cli::Run run;
    run.stdin_kind = cli::StdinKind::path;
    run.stdin_path = stream;
    run.cores = cores;
    run.args = args;
    const cli::Result r = cli::run(QXFUNPACK_PATH, run);
    struct statvfs fs;
    if (statvfs(".", &fs) != 0) {
        o.why = "statvfs: " + error_text();
        return o;
    }
    o.ran = true;
    o.status = r.status;
    o.signal = r.signal;
    o.timed_out = r.timed_out;
    o.err = r.err;
    o.free_blocks = fs.f_bfree;
    o.tree = cli::snapshot(".");
    return o;
}

Outcome unpack_on_tmpfs(const std::string& stream, const std::string& options, int cores,
                        const std::vector<std::string>& args = {})
{
    Outcome failed;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        failed.why = "pipe: " + error_text();
        return failed;
    }
    pid_t pid = fork();
    if (pid < 0) {
        failed.why = "fork: " + error_text();
        close(p[0]);
        close(p[1]);
        return failed;
    }
    if (pid == 0) {
        close(p[0]);
        std::string report;
        try {
            report = encode(run_on_tmpfs(stream, options, cores, args));
        } catch (const std::exception& e) {
            Outcome o;
            o.why = e.what();
            report = encode(o);
        }
        for (std::size_t done = 0; done < report.size();) {
            ssize_t n = write(p[1], report.data() + done, report.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(1);
            done += std::size_t(n);
        }
        // No exit handlers: they belong to the test process.
        _exit(0);
    }
    close(p[1]);
    std::string report;
    char buf[65536];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        report.append(buf, std::size_t(n));
    }
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        failed.why = "the child that mounts the tmpfs failed";
        return failed;
    }
    return decode(report);
}

// Why this user cannot mount a tmpfs in a namespace of its own, or "".
std::string mount_refused()
{
    cli::Scratch dir;
    cli::write_file(dir / "empty.qxf", "");
    Outcome o = unpack_on_tmpfs(dir / "empty.qxf", "size=4k", 1);
    return o.permitted ? "" : o.why;
}

int cores_available()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// ---- Checks ----------------------------------------------------------------

std::string failure_message(int status)
{
    for (const auto& f : qxf::unpack::failures)
        if (f.status == status)
            return f.message;
    return "(no such status)";
}

// The names and sizes of a tree, for a failure message: the contents are
// fonts of many KiB.
std::string listing(const Tree& tree)
{
    std::string out;
    for (const auto& [name, content] : tree)
        out += "  " + name + (content == "<dir>" ? "/" : " " + std::to_string(content.size())) +
               "\n";
    return out.empty() ? "  (empty)\n" : out;
}

// How many records, from the first, have their font on disk.
std::size_t committed(const Stream& s, const Outcome& o)
{
    std::size_t k = 0;
    while (k < s.names.size()) {
        auto it = o.tree.find(s.names[k]);
        if (it == o.tree.end() || it->second != s.fonts[k])
            break;
        ++k;
    }
    return k;
}

// What any run must leave, wherever the disk filled: the fonts of the first
// k records, whole, and the lines up to the record that failed with the
// failure of a full disk (no room for the data, or for a file or folder);
// folders only of those records and the one that failed; nothing else.
void expect_records_in_order(const Stream& s, const Outcome& o)
{
    ASSERT_TRUE(o.ran) << o.why;
    EXPECT_EQ(o.signal, 0);
    EXPECT_FALSE(o.timed_out);
    const std::size_t k = committed(s, o);
    const std::size_t shown = k < s.names.size() ? k + 1 : k;
    Tree expected;
    for (std::size_t i = 0; i < k; ++i)
        expected[s.names[i]] = s.fonts[i];
    for (const auto& [name, content] : o.tree) {
        bool folder_due = false;
        for (std::size_t i = 0; i < shown; ++i)
            folder_due = folder_due || s.names[i].starts_with(name + "/");
        if (content == "<dir>" && folder_due)
            expected[name] = content;
    }
    EXPECT_TRUE(o.tree == expected) << "on disk:\n"
                                    << listing(o.tree) << "expected:\n"
                                    << listing(expected);
    std::string lines;
    for (std::size_t i = 0; i < shown; ++i)
        lines += s.lines[i];
    if (k == s.names.size()) {
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, lines);
    } else {
        EXPECT_TRUE(o.status == 11 || o.status == 9) << "status " << o.status;
        EXPECT_EQ(o.err, lines + failure_message(o.status));
    }
}

enum class Limit { blocks, inodes };

// What a sweep found, to show it reached every case it is meant to.
struct Reached {
    std::set<std::size_t> committed;  // records written, over every limit
    std::set<std::size_t> exact_fit;  // ... with not one block to spare
};

// Unpacks the stream on a tmpfs of each limit, on one core and on every
// core, and compares. Stops at the first limit that fails.
Reached sweep(const Stream& s, Limit limit, const std::vector<long>& counts)
{
    cli::Scratch input;
    const std::string stream = input / "stream.qxf";
    cli::write_file(stream, s.bytes);
    const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    Reached reached;
    for (long count : counts) {
        const std::string options = limit == Limit::blocks
                                        ? "size=" + std::to_string(count * page_kib) + "k"
                                        : "nr_inodes=" + std::to_string(count);
        SCOPED_TRACE(options);
        const Outcome one = unpack_on_tmpfs(stream, options, 1);
        const Outcome every = unpack_on_tmpfs(stream, options, 0);
        {
            SCOPED_TRACE("one core");
            expect_records_in_order(s, one);
        }
        {
            SCOPED_TRACE("every core");
            expect_records_in_order(s, every);
        }
        EXPECT_EQ(every.status, one.status);
        EXPECT_EQ(every.err, one.err);
        EXPECT_TRUE(every.tree == one.tree) << "one core left:\n"
                                            << listing(one.tree) << "every core left:\n"
                                            << listing(every.tree);
        // Going on past each record that does not fit: every later record
        // that fits alone is written, the same ones on every core.
        const Outcome one_on = unpack_on_tmpfs(stream, options, 1, {"--keep-going"});
        const Outcome every_on = unpack_on_tmpfs(stream, options, 0, {"--keep-going"});
        EXPECT_TRUE(one_on.status == 0 || one_on.status == 22) << one_on.err;
        EXPECT_EQ(one_on.status == 0, one.status == 0);
        EXPECT_EQ(every_on.status, one_on.status);
        EXPECT_EQ(every_on.err, one_on.err);
        EXPECT_TRUE(every_on.tree == one_on.tree) << "one core left:\n"
                                                  << listing(one_on.tree) << "every core left:\n"
                                                  << listing(every_on.tree);
        if (testing::Test::HasFailure())
            break;
        const std::size_t k = committed(s, one);
        reached.committed.insert(k);
        if (one.status != 0 && one.free_blocks == 0)
            reached.exact_fit.insert(k);
    }
    return reached;
}

// Pages a file of size bytes takes on a tmpfs.
long pages_of(std::size_t size)
{
    const long page = sysconf(_SC_PAGESIZE);
    return long((size + std::size_t(page) - 1) / std::size_t(page));
}

// tmpfs sizes, in pages, around every point where one record after another
// would fill the disk: one page less than the fonts of the first k records
// take (the disk fills inside record k, or just before it when it takes one
// page), exactly that (it fills at the end of record k), and one page more.
//
// The exact sizes guard a run on several cores that writes later records
// ahead into unnamed files before an earlier one is written: at such a size
// record k fits only onto a disk that holds nothing but the earlier fonts, so
// the run must release every file written ahead and write record k alone
// before it may report the disk full. One page more is the same with a single
// page of slack, which one small font written ahead would take.
std::vector<long> block_counts(const Stream& s)
{
    std::set<long> counts = {1};
    long end = 0;
    for (const std::string& font : s.fonts) {
        end += pages_of(font.size());
        for (long d = -1; d <= 1; ++d)
            counts.insert(std::max(1L, end + d));
    }
    return {counts.begin(), counts.end()};
}

// Every inode count from the root folder alone to one more than the whole
// stream takes. Each folder and each font takes one, and so does an unnamed
// file while it is written: at the count that the first k records take,
// record k fits only if no file written ahead for a later record holds one.
std::vector<long> inode_counts(const Stream& s)
{
    std::vector<long> counts;
    for (long n = 1; n <= long(s.tree.size()) + 2; ++n)
        counts.push_back(n);
    return counts;
}

struct Case {
    const char* label;
    Stream (*stream)();
};

const Case streams[] = {
    {"fonts in the working directory", flat_stream},
    {"fonts in folders", folder_stream},
};

// Why one core cannot be set against every core on a small disk here, or
// nothing when it can.
std::string cannot_compare()
{
    if (cores_available() < 2)
        return "a run on every core needs two cores or more here";
    return mount_refused();
}

// The disk's blocks run out before, inside and after each record in turn.
TEST(FullDisk, EveryCoreEndsAsOneCoreWhenBlocksRunOut)
{
    if (const std::string why = cannot_compare(); !why.empty())
        GTEST_SKIP() << why;
    for (const Case& c : streams) {
        SCOPED_TRACE(c.label);
        const Stream s = c.stream();
        ASSERT_FALSE(HasFailure());
        const Reached reached = sweep(s, Limit::blocks, block_counts(s));
        ASSERT_FALSE(HasFailure());
        for (std::size_t k = 0; k <= s.names.size(); ++k)
            EXPECT_TRUE(reached.committed.count(k)) << "no size stops after " << k << " records";
        for (std::size_t k = 1; k < s.names.size(); ++k)
            EXPECT_TRUE(reached.exact_fit.count(k))
                << "no size fits exactly the first " << k << " records";
    }
}

// The disk's inodes run out: no room for a record's file, or for one of its
// folders.
TEST(FullDisk, EveryCoreEndsAsOneCoreWhenInodesRunOut)
{
    if (const std::string why = cannot_compare(); !why.empty())
        GTEST_SKIP() << why;
    for (const Case& c : streams) {
        SCOPED_TRACE(c.label);
        const Stream s = c.stream();
        ASSERT_FALSE(HasFailure());
        const Reached reached = sweep(s, Limit::inodes, inode_counts(s));
        ASSERT_FALSE(HasFailure());
        for (std::size_t k = 0; k <= s.names.size(); ++k)
            EXPECT_TRUE(reached.committed.count(k)) << "no count stops after " << k << " records";
    }
}

}  // namespace
