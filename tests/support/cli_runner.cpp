// SPDX-License-Identifier: MIT
// The child-process runner of the program tests: fork and exec with the
// streams, limits and cores a case asks for, capture of what came out, and
// the scratch-folder helpers that snapshot what a run left behind.
#include "cli_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace cli {

namespace {

// Reads errno for its text, so call it before anything that could change errno. It belongs to the
// parent side; after a fork the child reports through child_fail instead of throwing.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// mkdtemp writes the final name over the six X's, which is why the pattern is copied into a
// writable buffer with its own terminator. An empty TMPDIR counts as unset.
std::string make_temp_dir(const char* stem)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        fail("mkdtemp " + pattern);
    return buf.data();
}

// Works depth first, since rmdir removes only an empty folder. lstat keeps a symbolic link from
// being followed: the link goes and its target stays. Errors are ignored, which suits the
// destructors that call this.
void remove_tree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : list_dir(path))
            remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Reads up to the end of the stream; an error other than EINTR ends the loop too and yields what
// came before it. On a pipe the end comes only once every write end is closed.
std::string read_fd(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

// One write may take only part of the bytes, so the loop goes on from done until all are out.
void write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("write");
        done += std::size_t(n);
    }
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_fail(const char* what)
{
    (void)!write(2, what, std::strlen(what));
    // _exit runs no atexit handlers and flushes no stdio buffers copied from the parent. The
    // caller sees status 127, with the message in the captured standard error.
    _exit(127);
}

// Sets the soft and the hard limit alike, so an unprivileged program cannot raise its own limit
// again.
void set_limit(int resource, long long value)
{
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = rlim_t(value);
    if (setrlimit(resource, &lim) != 0)
        child_fail("cli_runner: setrlimit failed\n");
}

// Makes openat2 fail with ENOSYS, as it does on a kernel older than 5.6.
void refuse_openat2()
{
    // Jump counts are relative to the next instruction. A matching architecture skips one, the
    // early allow; any other architecture is let through, as its call numbers mean something else.
    // Then openat2 falls through to the ENOSYS return, and every other call skips that to the
    // final allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(SYS_openat2), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // An unprivileged process may install a filter only after setting PR_SET_NO_NEW_PRIVS, hence
    // the order below. The filter outlives execv and so applies to the program under test.
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        child_fail("cli_runner: cannot install the seccomp filter\n");
}

// A pseudo-terminal pair in raw mode, so that bytes pass both ways as they
// are: no echo, no line editing, no CR added before LF.
struct Terminal {
    // Both ends are -1 until opened. The struct closes nothing itself: whoever called
    // open_terminal closes what is set.
    int master = -1;
    int slave = -1;
    std::string path;  // of the slave
};

// In a child: a private instance of devpts mounted on dir in a mount
// namespace of the child's own (through a user namespace where this
// process may not make one), a pair opened in it, and both ends sent over
// to. Returns the child's exit status.
int private_pair(const std::string& dir, int to)
{
    // Taken before unshare: inside a new user namespace with no map yet, these calls would return
    // the overflow ids instead of the real ones.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 1;
        // Puts the whole text out in a single write, because the kernel takes an id map only in
        // one piece.
        auto put = [](const char* path, const std::string& text) {
            int fd = open(path, O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0)
                close(fd);
            return ok;
        };
        // An unprivileged process must deny setgroups before the kernel accepts its gid_map. The
        // map "0 1000 1" makes id 0 inside stand for id 1000 outside, for a range of one id.
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return 2;
    }
    // Turns off mount propagation, so that the devpts mounted next does not spread to the
    // namespace this one was copied from.
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return 3;
    // Opens the ptmx of the private instance, not /dev/ptmx. The number it hands out is thus valid
    // under dir: number 0 means the slave is dir/0.
    int master = open((dir + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int number = -1;
    if (master < 0 || unlockpt(master) != 0 || ioctl(master, TIOCGPTN, &number) != 0)
        return 4;
    int slave = open((dir + "/" + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return 5;
    int fds[2] = {master, slave};
    // Descriptors travel as ancillary data, which on a stream socket needs at least one ordinary
    // byte to go with it. The receiver checks for that byte.
    char byte = 0;
    iovec v = {&byte, 1};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof fds)] = {};
    msghdr m = {};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = room;
    m.msg_controllen = sizeof room;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    // Each return value from 1 to 6 names the step that failed; open_private_terminal puts it in
    // its message.
    return sendmsg(to, &m, 0) == 1 ? 0 : 6;
}

// Where the system gives no pseudo-terminal (no devpts mounted, as in a
// fresh chroot), one of a private devpts that a child mounts: the pair
// works on once the child and its mount are gone. The slave is named by
// this process's descriptor of it, which a program it starts can open.
std::string open_private_terminal(Terminal& t)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return std::string("socketpair: ") + std::strerror(errno);
    const std::string dir = make_temp_dir("qxf-pts-");
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        // Leaves by _exit, so the copied process never returns into the test code. Its mount
        // namespace ends with it.
        _exit(private_pair(dir, sv[1]));
    }
    // With this copy closed, a child that dies before sending makes recvmsg return 0 instead of
    // waiting forever.
    close(sv[1]);
    char byte = 0;
    iovec v = {&byte, 1};
    alignas(cmsghdr) char room[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m = {};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = room;
    m.msg_controllen = sizeof room;
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec, so a program started later
    // does not inherit them by accident.
    bool got = child > 0 && recvmsg(sv[0], &m, MSG_CMSG_CLOEXEC) == 1;
    close(sv[0]);
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    // Here dir is still a plain empty folder: the mount was visible only in the child's namespace.
    rmdir(dir.c_str());
    cmsghdr* c = got ? CMSG_FIRSTHDR(&m) : nullptr;
    // Only a message holding exactly two descriptors is accepted. Step -1 in the text means that
    // the fork failed or a signal ended the child.
    if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(2 * sizeof(int)))
        return "a private devpts: step " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " failed";
    int fds[2];
    std::memcpy(fds, CMSG_DATA(c), sizeof fds);
    t.master = fds[0];
    t.slave = fds[1];
    // Something like /proc/1234/fd/7, which works only while this process lives and keeps the
    // slave open. The name under dir went away with the mount.
    t.path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(t.slave);
    return "";
}

// Fills t, or returns why not; the descriptors that were opened are in t
// for the caller to close.
std::string open_terminal(Terminal& t)
{
    // Setting the variable, even to an empty value, skips the system's terminals and forces the
    // private devpts path.
    t.master =
        std::getenv("QXF_TEST_PRIVATE_PTS") ? -1 : posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0) {
        // Saved now, because the second attempt overwrites errno; if both fail, the message gives
        // both reasons.
        std::string why = std::string("posix_openpt: ") + std::strerror(errno);
        std::string also = open_private_terminal(t);
        if (!also.empty())
            return why + "; " + also;
    } else {
        char name[128];
        // The slave cannot be opened while the pair is locked, so these calls come before the open
        // below.
        if (grantpt(t.master) != 0 || unlockpt(t.master) != 0 ||
            ptsname_r(t.master, name, sizeof name) != 0)
            return std::string("unlocking a pseudo-terminal: ") + std::strerror(errno);
        t.path = name;
        t.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (t.slave < 0)
            return "open " + t.path + ": " + std::strerror(errno);
    }
    termios mode;
    if (tcgetattr(t.slave, &mode) != 0)
        return std::string("tcgetattr: ") + std::strerror(errno);
    // Raw mode also makes typed bytes readable at once instead of after a full line, which the
    // count in wait_typed relies on.
    cfmakeraw(&mode);
    if (tcsetattr(t.slave, TCSANOW, &mode) != 0)
        return std::string("tcsetattr: ") + std::strerror(errno);
    return "";
}

// Bytes that reach one side of a terminal pass through the kernel's queue
// first: read fd until nothing more has come for a while.
std::string drain(int fd, int quiet_ms)
{
    // A quiet_ms of 0 takes just what is already queued and returns, as run does while the child
    // lives; a positive value waits that long after each piece for another.
    std::string got;
    char buf[4096];
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) > 0 && (p.revents & POLLIN)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

// Waits until the bytes typed ahead can be read at the slave, so that what
// is left there afterwards tells exactly what the child read.
void wait_typed(const Terminal& t, std::size_t count)
{
    // Polls the slave's input queue for up to five seconds. A count of 0 is met at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int queued = 0;
    while (ioctl(t.slave, TIOCINQ, &queued) == 0 && std::size_t(queued) < count &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (std::size_t(queued) < count)
        throw std::runtime_error("the bytes typed ahead did not reach the terminal");
}

}  // namespace

// Tries a real pair and closes it again. An empty result means a terminal can be had; otherwise
// the text gives the reason, fit for a skip message.
std::string terminal_refused()
{
    Terminal t;
    std::string why = open_terminal(t);
    // A failed open_terminal may leave one or both ends open, so both are checked whatever the
    // outcome.
    for (int fd : {t.master, t.slave})
        if (fd >= 0)
            close(fd);
    return why.empty() ? "" : "no pseudo-terminal here (" + why + ")";
}

// set must point to a cpu_set_t holding the allowed CPUs; the lowest-numbered ones are kept. With
// CPUs 2, 3 and 6 allowed and cores at 2, kept reaches 3 at CPU 6, which is cleared. If fewer are
// allowed than asked for, the set stays as it is.
void first_cores(int cores, void* set)
{
    auto* cpus = static_cast<cpu_set_t*>(set);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, cpus) && ++kept > cores)
            CPU_CLR(cpu, cpus);
}

// Streams, argument list and CPU set are all prepared before the fork, so the child has only
// system calls to make. The parent then polls for the exit and collects the results from the
// capture files, the terminal or the pipe. Setup errors throw; what happens in the child shows in
// the Result.
Result run(const std::string& program, const Run& options)
{
    // Captures live outside the scratch directory so they never show up in
    // a listing of what the program left behind.
    std::string capture = make_temp_dir("qxf-cli-capture-");
    // Runs on every way out, exceptions included. It closes the listed descriptors, skipping
    // negative ones, and then removes the capture folder.
    struct Cleanup {
        std::string dir;
        std::vector<int> fds;
        ~Cleanup()
        {
            for (int fd : fds)
                if (fd >= 0)
                    close(fd);
            remove_tree(dir);
        }
    } cleanup{capture, {}};

    // O_CLOEXEC keeps these descriptors from the program; it gets only the copies that dup2 makes,
    // which do not carry the flag.
    auto open_capture = [&](const std::string& name, int flags) {
        int fd = open((capture + "/" + name).c_str(), flags | O_CLOEXEC, 0600);
        if (fd < 0)
            fail("open " + name);
        cleanup.fds.push_back(fd);
        return fd;
    };

    Terminal terminal;
    const bool on_terminal = options.stdin_kind == StdinKind::terminal || options.stdout_terminal;
    if (on_terminal) {
        std::string why = open_terminal(terminal);
        // Listed before the error check, so that ends opened by a failed attempt are closed as
        // well.
        cleanup.fds.push_back(terminal.master);
        cleanup.fds.push_back(terminal.slave);
        if (!why.empty())
            throw std::runtime_error(why);
    }

    int in_fd = -1;
    int pipe_read = -1;
    switch (options.stdin_kind) {
    case StdinKind::terminal:
        // A few KiB at most: the terminal's input queue takes no more.
        write_all(terminal.master, options.stdin_bytes);
        wait_typed(terminal, options.stdin_bytes.size());
        in_fd = terminal.slave;
        break;
    case StdinKind::null:
        in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        cleanup.fds.push_back(in_fd);
        break;
    case StdinKind::file:
        // A real file, so the read position can be asked for afterwards and turned into file_left.
        write_file(capture + "/stdin", options.stdin_bytes, 0600);
        in_fd = open_capture("stdin", O_RDONLY);
        break;
    case StdinKind::path:
        in_fd = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0)
            fail("open " + options.stdin_path);
        cleanup.fds.push_back(in_fd);
        break;
    case StdinKind::descriptor:
        // Belongs to the caller: it is not added to the cleanup list and stays open after the run.
        in_fd = options.stdin_fd;
        break;
    case StdinKind::pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            fail("pipe");
        cleanup.fds.push_back(p[0]);
        // Filled and closed before the child starts, so the child meets a
        // finished pipe and the parent never blocks or takes SIGPIPE.
        if (options.stdin_bytes.size() > 65536 &&
            fcntl(p[1], F_SETPIPE_SZ, int(options.stdin_bytes.size())) < 0)
            fail("F_SETPIPE_SZ");
        // Nobody reads yet, so the pipe must hold everything at once. Input over 65536 bytes needs
        // the enlarged pipe requested above; if the kernel refuses, the run throws instead of
        // blocking here.
        write_all(p[1], options.stdin_bytes);
        // With the only write end closed, the child meets the end of the stream after the last
        // byte, and so does read_fd when it collects the rest.
        close(p[1]);
        // The parent keeps its read end, so bytes the child did not consume survive its exit and
        // end up in pipe_left.
        in_fd = pipe_read = p[0];
        break;
    }
    }
    if (in_fd < 0)
        fail("stdin");

    // Every write to /dev/full fails with ENOSPC, which stands in for a full disk.
    int out_fd = options.stdout_terminal ? terminal.slave
                 : options.stdout_full   ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                                         : open_capture("stdout", O_WRONLY | O_CREAT | O_TRUNC);
    if (options.stdout_full) {
        if (out_fd < 0)
            fail("open /dev/full");
        cleanup.fds.push_back(out_fd);
    }
    int err_fd = open_capture("stderr", O_WRONLY | O_CREAT | O_TRUNC);

    // Filled completely before any pointer is taken: a growing vector moves its strings, and a
    // short string keeps its characters inside the object, so earlier pointers would dangle.
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    // the_terminal is replaced by the slave's path only if this run opened a terminal; otherwise
    // it is passed on as it stands.
    for (const std::string& arg : options.args)
        argv_store.push_back(arg == the_terminal && on_terminal ? terminal.path : arg);
    std::vector<char*> argv;
    for (std::string& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    cpu_set_t cpus;
    if (options.cores > 0) {
        if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
            fail("sched_getaffinity");
        // Starts from the CPUs this process may use, so the child never asks for one outside them.
        first_cores(options.cores, &cpus);
    }

    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // No message on failure here, as standard error may not be in place yet.
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            _exit(127);
        // Comes after the dup2 calls, so that a case can start the program with one of its
        // standard streams closed.
        if (options.closed_fd >= 0)
            close(options.closed_fd);
        if (options.cores > 0 && sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            child_fail("cli_runner: sched_setaffinity failed\n");
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            child_fail("cli_runner: chdir failed\n");
        umask(options.umask_value);
        // Blocked and ignored signals are inherited through fork and exec. Clearing the mask and
        // resetting SIGPIPE gives the program the same start whatever the test process has set.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // SIGXFSZ keeps its default, as for a user: whether an oversized
        // write kills the process is the program's own business.
        if (options.fsize_limit >= 0)
            set_limit(RLIMIT_FSIZE, options.fsize_limit);
        if (options.as_limit >= 0)
            set_limit(RLIMIT_AS, options.as_limit);
        if (options.nofile_limit >= 0)
            set_limit(RLIMIT_NOFILE, options.nofile_limit);
        if (options.no_openat2)
            refuse_openat2();
        // There is no PATH search, and a relative program path is resolved after the chdir,
        // against options.cwd. execv returns only on failure.
        execv(argv[0], argv.data());
        child_fail("cli_runner: exec failed\n");
    }

    Result result;
    std::string shown;  // what the terminal showed
    int wstatus = 0;
    struct rusage usage {};
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    for (;;) {
        // wait4 reports the usage of this one child; RUSAGE_CHILDREN would mix in earlier runs.
        pid_t r = wait4(pid, &wstatus, WNOHANG, &usage);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            fail("waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking wait that follows ends and leaves no
            // zombie. A timed-out run normally shows signal SIGKILL as well as timed_out.
            kill(pid, SIGKILL);
            wait4(pid, &wstatus, 0, &usage);
            result.timed_out = true;
            break;
        }
        // A child writing to the terminal waits once its queue is full.
        if (options.stdout_terminal)
            shown += drain(terminal.master, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);

    // The last output may still be on its way through the terminal's queue, hence the 100 ms of
    // quiet. With stdout_full there is nothing to read back and out is left alone.
    if (options.stdout_terminal)
        result.out = shown + drain(terminal.master, 100);
    else if (!options.stdout_full)
        result.out = read_file(capture + "/stdout").value_or("");
    // Whatever the child left unread is still queued at the slave. It goes into pipe_left, as for
    // a pipe.
    if (options.stdin_kind == StdinKind::terminal) {
        int queued = 0;
        ioctl(terminal.slave, TIOCINQ, &queued);
        result.pipe_left.resize(std::size_t(queued));
        if (queued > 0 &&
            read(terminal.slave, result.pipe_left.data(), std::size_t(queued)) != queued)
            fail("reading what is left at the terminal");
    }
    result.err = read_file(capture + "/stderr").value_or("");
    if (pipe_read >= 0)
        result.pipe_left = read_fd(pipe_read);
    // The child's standard input shares its file offset with in_fd, so lseek tells how far the
    // child got. With 450 bytes given and the offset at 400, 50 are left.
    if (options.stdin_kind == StdinKind::file)
        result.file_left =
            (long long)(options.stdin_bytes.size()) - (long long)(lseek(in_fd, 0, SEEK_CUR));
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

Scratch::Scratch() : path_(make_temp_dir("qxf-cli-")) {}

Scratch::~Scratch()
{
    remove_tree(path_);
}

// Creates every folder above the last component, which is itself left alone: "/a/b/c" makes "/a"
// and "/a/b". The search starts at 1 to pass over a leading slash. Errors are ignored, as folders
// often exist already; a real one shows when the file is created.
void make_parents(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

// Replaces the content of an existing file and throws if it cannot be opened or written.
void write_file(const std::string& path, const std::string& bytes, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        fail("create " + path);
    write_all(fd, bytes);
    // The mode is meant as given, whatever the test process's umask.
    fchmod(fd, mode);
    close(fd);
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out = read_fd(fd);
    close(fd);
    return out;
}

// Sorted, so results do not depend on the order the file system returns. A folder that cannot be
// opened looks like an empty one. The folder is closed before returning, so remove_tree deletes
// from a finished list and holds no open folder while it recurses.
std::vector<std::string> list_dir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Maps each path relative to the root to its content, so two snapshots can be compared directly.
// File contents are held in memory whole.
std::map<std::string, std::string> snapshot(const std::string& path)
{
    std::map<std::string, std::string> tree;
    // The empty string stands for the root itself, which gets no entry of its own.
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        for (const std::string& name : list_dir(rel.empty() ? path : path + "/" + rel)) {
            std::string child = rel.empty() ? name : rel + "/" + name;
            std::string full = path + "/" + child;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0)
                continue;
            // Links are recorded by their target and never followed, so a link to a folder cannot
            // lead the walk out of the tree or round in circles.
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t n = readlink(full.c_str(), target, sizeof target);
                tree[child] = "->" + std::string(target, n > 0 ? std::size_t(n) : 0);
            } else if (S_ISDIR(st.st_mode)) {
                // Gives even an empty folder an entry; its own contents are visited in a later
                // round.
                tree[child] = "<dir>";
                pending.push_back(child);
            } else {
                tree[child] = read_file(full).value_or("<unreadable>");
            }
        }
    }
    return tree;
}

// Looks at the entry itself, so a link with a missing target counts too.
bool is_symlink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link to a regular file gives false, since lstat does not follow it.
bool is_regular(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the permission bits plus set-user-ID, set-group-ID and sticky. 0 is also the answer for a
// missing path.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// name is relative to dir and may contain folders. The program runs inside dir and gets name
// exactly as given, not a full path.
Result pack_in(const std::string& qxfpack, const std::string& dir, const std::string& name,
               const std::string& font)
{
    make_parents(dir + "/" + name);
    write_file(dir + "/" + name, font);
    Run run;
    run.args = {name};
    run.cwd = dir;
    return cli::run(qxfpack, run);
}

// Uses a file rather than a pipe, so the result also carries file_left. Callers can set cores or
// limits on the returned Run before starting it.
Run from_stdin(const std::string& input, const std::string& cwd)
{
    Run run;
    run.stdin_kind = StdinKind::file;
    run.stdin_bytes = input;
    run.cwd = cwd;
    return run;
}

}  // namespace cli
