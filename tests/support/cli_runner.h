// SPDX-License-Identifier: MIT
// Runs a built program as a child process with controlled standard streams,
// limits and working directory, and captures what it did. Each case gets a
// fresh scratch directory so that "files afterwards" can be checked exactly.
#ifndef QXF_CLI_RUNNER_H
#define QXF_CLI_RUNNER_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// Sanitizer runtimes reserve far more address space than any small
// RLIMIT_AS allows, so tests that limit it cannot run in such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool address_space_limits_work = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
inline constexpr bool address_space_limits_work = false;
#else
inline constexpr bool address_space_limits_work = true;
#endif
#else
inline constexpr bool address_space_limits_work = true;
#endif
// Such a build also runs several times slower.
inline constexpr bool sanitized = !address_space_limits_work;

enum class StdinKind {
    null,  // /dev/null
    file,  // a regular file holding stdin_bytes, outside the scratch dir
    pipe,  // a real pipe, filled with stdin_bytes and closed before exec
    path,  // the path stdin_path opened read-only (a directory works too)
    terminal,  // a pseudo-terminal in raw mode, stdin_bytes typed ahead into it
    descriptor,  // stdin_fd, as it stands; it stays the caller's
};

// An operand equal to this is replaced by the path of the run's terminal.
inline const std::string the_terminal = "<the terminal>";

// Why no pseudo-terminal can be had here (no /dev/pts in a chroot, for
// one), or "".
std::string terminal_refused();

struct Run {
    std::vector<std::string> args;  // operands, argv[1] onwards
    std::string cwd;                // empty: the runner's own working directory

    StdinKind stdin_kind = StdinKind::null;
    std::string stdin_bytes;
    std::string stdin_path;
    int stdin_fd = -1;

    bool stdout_full = false;  // standard output on /dev/full
    int closed_fd = -1;        // a standard descriptor closed in the child
    // Standard output on a pseudo-terminal in raw mode: the one of standard
    // input when that is a terminal too. out is then what it showed.
    bool stdout_terminal = false;

    // Limits applied in the child before exec; negative means unchanged.
    long long fsize_limit = -1;
    long long as_limit = -1;
    long long nofile_limit = -1;  // open files
    mode_t umask_value = 022;
    int timeout_seconds = 60;
    // Above 0: the child may run on only that many of the cores this
    // process may use, the first ones.
    int cores = 0;
    // openat2 fails with ENOSYS in the child, as on a kernel before 5.6 or
    // in a sandbox that forbids it.
    bool no_openat2 = false;
};

struct Result {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
    // For StdinKind::pipe and terminal: what the child left unread.
    std::string pipe_left;
    // For StdinKind::file: the bytes after the offset the child left on its
    // standard input, which a next reader of the same descriptor would get.
    long long file_left = -1;
    long max_rss_kib = 0;  // the child's peak resident memory
};

// Keeps cpu_set to its first cores cores.
void first_cores(int cores, void* cpu_set);

Result run(const std::string& program, const Run& options);

// A run in cwd with input as standard input, read from a file.
Run from_stdin(const std::string& input, const std::string& cwd);

// Writes font as dir/name (making its folders) and runs the packer qxfpack on it in dir, so that
// the record is named name.
Result pack_in(const std::string& qxfpack, const std::string& dir, const std::string& name,
               const std::string& font);

// A directory removed with everything in it when the object goes.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Small file helpers; each throws std::runtime_error on failure, except the
// queries, which report absence.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
// Makes every missing folder above path (mode 0755 less the umask).
void make_parents(const std::string& path);
std::optional<std::string> read_file(const std::string& path);
// Names in a directory (no "." or ".."), sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::string& path);
// The whole tree below path: relative name -> content for regular files,
// "->target" for symbolic links, "<dir>" for directories.
std::map<std::string, std::string> snapshot(const std::string& path);
bool is_symlink(const std::string& path);
bool is_regular(const std::string& path);
mode_t mode_of(const std::string& path);  // permission bits, or 0 if absent

}  // namespace cli

#endif
