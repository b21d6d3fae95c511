// SPDX-License-Identifier: MIT
// A run of qxfunpack killed at any moment: the process is traced and stopped
// at the entry of its n-th system call (every thread counted), then killed.
// What is on disk only changes through system calls, so killing it at each
// one in turn visits every state a kill could leave. Each name must hold its
// old content or the complete new font, fonts appear in stream order, and
// nothing else may stand in the directory.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "pfb_fixture.h"

namespace {

using fixture::text;
using Tree = std::map<std::string, std::string>;

std::string pack_file(const std::string& dir, const std::string& name, const fixture::Font& f)
{
    cli::Result r = cli::pack_in(QXFPACK_PATH, dir, name, text(fixture::pfb(f)));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// A stream of records of different sizes, one of them large, in folders
// that a run into an empty directory must make, and what each record writes.
struct Stream {
    std::string bytes;
    std::vector<std::string> names;  // in stream order, all different
    Tree fonts;                      // name -> rebuilt font
};

Stream make_stream()
{
    cli::Scratch work;
    Stream s;
    const int paddings[] = {0, 20000, 3, 400, 0, 50};
    const char* folders[] = {"", "a/", "a/b/", "c/d/", "a/", ""};
    for (int i = 0; i < 6; ++i) {
        std::string name = folders[i] + ("f" + std::to_string(i)) + ".pfb";
        s.bytes += pack_file(work.path(), name, fixture::padded_font(paddings[i]));
        s.names.push_back(name);
    }
    cli::Scratch out;
    cli::Result r = cli::run(QXFUNPACK_PATH, cli::from_stdin(s.bytes, out.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    s.fonts = cli::snapshot(out.path());
    EXPECT_EQ(s.fonts.size(), s.names.size() + 4);  // and a, a/b, c, c/d
    return s;
}

enum class Outcome { killed, finished, trace_failed };

// Writes the file at path into fd until done or the reader is gone.
void feed(const std::string& path, int fd)
{
    std::string bytes = cli::read_file(path).value_or("");
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

// What the file system offers the program. A seccomp filter makes the
// calls fail as they do where the feature is missing.
enum class Platform {
    full,
    no_unnamed_files,  // open(O_TMPFILE) fails: FAT, older NFS
    no_proc,           // linking /proc/self/fd/N fails: no /proc mounted
};

// Makes syscall nr fail with error when its argument arg has any bit of
// mask set.
bool fail_syscall(long nr, int arg, unsigned mask, int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(nr), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, unsigned(offsetof(seccomp_data, args) + 8 * arg)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | unsigned(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The calls that can change what is on disk, and the reads of the stream:
// the tracer stops the program only at these. Between two of them the disk
// stays as it is, so a kill at each visits every state a kill can leave,
// without the cost of stopping at every call.
bool trace_disk_calls()
{
    const long calls[] = {SYS_read,   SYS_pread64, SYS_write,  SYS_writev,   SYS_pwrite64, SYS_pwritev,
                          SYS_open,   SYS_openat, SYS_close,    SYS_link,     SYS_linkat,
                          SYS_mkdir,  SYS_mkdirat,
                          SYS_rename, SYS_renameat, SYS_renameat2, SYS_unlink, SYS_unlinkat,
                          SYS_ftruncate, SYS_fsync, SYS_fdatasync};
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const unsigned count = unsigned(std::size(calls));
    for (unsigned i = 0; i < count; ++i)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(calls[i]),
                                  static_cast<unsigned char>(count - i), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool restrict_platform(Platform p)
{
    switch (p) {
    case Platform::full:
        return true;
    case Platform::no_unnamed_files:
        // The C library's O_TMPFILE holds O_DIRECTORY too, which opening a
        // folder uses: only the other bit tells an unnamed file.
        return fail_syscall(SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP) &&
               fail_syscall(SYS_open, 1, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP);
    case Platform::no_proc:
        return fail_syscall(SYS_linkat, 4, AT_SYMLINK_FOLLOW, ENOENT);
    }
    return false;
}

// Tells a system call's entry from its exit and gives its number and
// arguments (Linux 5.3); the C library's headers do not declare it yet.
constexpr int get_syscall_info = 0x420e;
constexpr unsigned char syscall_info_entry = 1;
constexpr unsigned char syscall_info_seccomp = 3;  // an entry, stopped by seccomp

struct SyscallEntry {
    bool entry = false;
    std::uint64_t nr = 0;
    std::uint64_t arg0 = 0;
};

SyscallEntry syscall_at(pid_t tid)
{
    unsigned char info[128] = {};
    SyscallEntry e;
    if (ptrace(static_cast<__ptrace_request>(get_syscall_info), tid,
               reinterpret_cast<void*>(sizeof info), info) <= 0 ||
        (info[0] != syscall_info_entry && info[0] != syscall_info_seccomp))
        return e;
    // op, 3 bytes of padding, arch, instruction and stack pointer, then nr
    // and the arguments.
    e.entry = true;
    std::memcpy(&e.nr, info + 24, 8);
    std::memcpy(&e.arg0, info + 32, 8);
    return e;
}

// Runs qxfunpack in dir on the stream file input (through a pipe when
// piped, which the program reads in order rather than at offsets) and
// sends it signal at the
// entry of its n-th traced system call from its first read of standard
// input on: nothing before it can touch the disk. Signals are passed on, so
// a blocked one is delivered when the program unblocks it.
Outcome run_until_syscall(const std::string& dir, const std::string& input, long n, int signal,
                          Platform platform, bool piped)
{
    int p[2] = {-1, -1};
    if (piped && pipe2(p, O_CLOEXEC) != 0)
        return Outcome::trace_failed;
    pid_t pid = fork();
    if (pid < 0)
        return Outcome::trace_failed;
    if (pid == 0) {
        int in = piped ? p[0] : open(input.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0 || dup2(in, 0) < 0 || dup2(null, 2) < 0 ||
            chdir(dir.c_str()) != 0 || !restrict_platform(platform) || !trace_disk_calls())
            _exit(126);
        umask(022);
        ::signal(SIGPIPE, SIG_DFL);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execl(QXFUNPACK_PATH, QXFUNPACK_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::thread feeder;
    if (piped) {
        close(p[0]);
        feeder = std::thread([&input, fd = p[1]] {
            feed(input, fd);
            close(fd);
        });
    }
    struct Join {
        std::thread& t;
        ~Join()
        {
            if (t.joinable())
                t.join();
        }
    } join{feeder};
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
        return Outcome::trace_failed;
    long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                   PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)) != 0)
        return Outcome::trace_failed;
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);

    bool execed = false, reading = false, sent = false;
    long calls = 0;
    for (;;) {
        pid_t tid = waitpid(-1, &st, __WALL);
        if (tid < 0)
            return Outcome::trace_failed;
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (tid == pid)
                return sent ? Outcome::killed : Outcome::finished;
            continue;
        }
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        int inject = 0;
        if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
            SyscallEntry e = syscall_at(tid);
            reading = reading || (execed && e.entry && e.arg0 == 0 &&
                                  (e.nr == SYS_read || e.nr == SYS_pread64));
            if (reading && !sent && e.entry && ++calls == n) {
                kill(pid, signal);
                sent = true;
            }
        } else if (sig == SIGTRAP && event != 0) {
            execed = execed || event == PTRACE_EVENT_EXEC;
        } else if (sig == SIGSTOP && event == 0 && tid != pid) {
            // a new thread's first stop
        } else {
            inject = sig;
        }
        ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(long(inject)));
    }
}

struct Sweep {
    long kills = 0;
    long leftovers = 0;  // temporaries found beside the names
};

// Kills a run at every system call in turn, with and without files at the
// names, and checks what each kill left.
void sweep(const Stream& s, int signal, bool files_exist, Platform platform, bool piped,
           Sweep& result)
{
    cli::Scratch input_dir;
    const std::string input = input_dir / "stream.qxf";
    cli::write_file(input, s.bytes);
    // Stops at the first failure of this sweep, not of an earlier one.
    const testing::TestResult& test = *testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts = test.total_part_count();
    for (long n = 1; test.total_part_count() == parts; ++n) {
        cli::Scratch dir;
        Tree old;
        if (files_exist) {
            for (const std::string& name : s.names)
                old[name] = "old " + name + "\n";
            for (const auto& [name, content] : old) {
                cli::make_parents(dir / name);
                cli::write_file(dir / name, content);
            }
        }
        Outcome o = run_until_syscall(dir.path(), input, n, signal, platform, piped);
        ASSERT_NE(o, Outcome::trace_failed) << "cannot trace qxfunpack";
        Tree after = cli::snapshot(dir.path());
        if (o == Outcome::finished) {
            EXPECT_EQ(after, s.fonts);
            return;
        }
        ++result.kills;
        SCOPED_TRACE("killed at system call " + std::to_string(n));
        // Fonts in stream order: once a name holds its old content, so do
        // all later ones.
        bool written = true;
        std::size_t pending = 0;  // the first record whose font is not there
        for (const std::string& name : s.names) {
            auto it = after.find(name);
            bool now_new = it != after.end() && it->second == s.fonts.at(name);
            bool still_old = files_exist ? it != after.end() && it->second == old.at(name)
                                         : it == after.end();
            EXPECT_TRUE(now_new || still_old) << name << " is damaged";
            EXPECT_FALSE(now_new && !written) << name << " written before an earlier font";
            written = written && now_new;
            pending += written;
            if (it != after.end())
                after.erase(it);
        }
        // Only a kill that no program can block, in the instant between a
        // complete font getting a temporary name and its rename over an
        // existing file, may leave that temporary.
        // Folders are made for the record in its turn, and stay; with old
        // files at the names they all stood before.
        for (auto it = after.begin(); it != after.end();) {
            bool folder_due = false;
            const std::size_t due = files_exist ? s.names.size() - 1 : pending;
            for (std::size_t i = 0; i <= due && i < s.names.size(); ++i)
                folder_due = folder_due || s.names[i].starts_with(it->first + "/");
            if (it->second == "<dir>" && folder_due)
                it = after.erase(it);
            else
                ++it;
        }
        for (const auto& [name, content] : after) {
            bool complete = false;
            for (const auto& [font_name, font] : s.fonts)
                complete = complete || content == font;
            bool allowed = signal == SIGKILL && files_exist && complete &&
                           name.substr(name.rfind('/') + 1).starts_with(".qxfunpack-") &&
                           after.size() == 1;
            EXPECT_TRUE(allowed) << "left behind: " << name;
            result.leftovers += allowed;
        }
    }
}

TEST(Interrupt, KilledAtEverySystemCall)
{
    const Stream s = make_stream();
    ASSERT_FALSE(HasFailure());
    // A killed reader must not take the feeding thread with it.
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* label;
        int signal;
        bool files_exist;
        Platform platform = Platform::full;
        bool piped = false;
    };
    // Without unnamed files a SIGKILL can strand a partly written named
    // temporary: only the signals a program can hold back are swept there.
    const Case cases[] = {
        {"SIGKILL, no files at the names", SIGKILL, false},
        {"SIGKILL, files at the names", SIGKILL, true},
        {"SIGINT, files at the names", SIGINT, true},
        {"SIGTERM, no files at the names", SIGTERM, false},
        {"SIGTERM, files at the names", SIGTERM, true},
        // Without /proc only a privileged run can still link an unnamed
        // file; any other falls back to a named temporary.
        {"SIGINT, files at the names, no /proc", SIGINT, true, Platform::no_proc},
        {"SIGTERM, no files, no unnamed files", SIGTERM, false, Platform::no_unnamed_files},
        {"SIGINT, files at the names, no unnamed files", SIGINT, true,
         Platform::no_unnamed_files},
        {"SIGKILL, files at the names, piped", SIGKILL, true, Platform::full, true},
        {"SIGTERM, no files at the names, piped", SIGTERM, false, Platform::full, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sweep result;
        sweep(s, c.signal, c.files_exist, c.platform, c.piped, result);
        std::printf("%s: %ld kills, %ld left a temporary\n", c.label, result.kills,
                    result.leftovers);
        EXPECT_GT(result.kills, 10);
    }
}

}  // namespace
