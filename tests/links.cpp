// SPDX-License-Identifier: MIT
// Symbolic links below the working directory are never followed on the way
// to a name: neither those that stand before a run nor those swapped in
// during it. Every case runs at 1, 2 and 6 cores, with openat2 and without
// it (the walk one folder at a time), and every run must end as the first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"

namespace {

using Tree = std::map<std::string, std::string>;

const std::string cannot = "qxfunpack: cannot rewrite outfile\n";

using cli::record;

using cli::info;

// The sample font and the body of its record.
struct Sample {
    std::string font, body;
};

const Sample& sample()
{
    static const Sample s = [] {
        Sample s;
        s.font = cli::read_file(QXF_SOURCE_DIR "/samples/sample.pfb").value_or("");
        cli::Scratch dir;
        const std::string packed = cli::pack_in(QXFPACK_PATH, dir.path(), "s.pfb", s.font).out;
        s.body = packed.substr(packed.find('\n') + 1);
        return s;
    }();
    return s;
}

struct Outcome {
    int status = -1;
    std::string out, err;
    Tree files;  // the whole scratch folder, the run's folder and outside it
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Outcome& r)
{
    const std::size_t tail = r.err.size() > 300 ? r.err.size() - 300 : 0;
    o << "status " << r.status << ", err ending \"" << r.err.substr(tail) << "\", files:";
    for (const auto& [name, content] : r.files)
        o << " " << name << "("
          << (content.starts_with("->") ? content : std::to_string(content.size())) << ")";
    return o;
}

// The scratch folder's tree, its own path in link targets written "ROOT",
// so that runs in different folders compare.
Tree snapshot_of(const std::string& root)
{
    Tree t;
    for (auto [name, content] : cli::snapshot(root)) {
        if (content.starts_with("->" + root))
            content = "->ROOT" + content.substr(2 + root.size());
        t[name] = content;
    }
    return t;
}

// Makes what a case stands on: "<dir>", "->target" (ROOT for the scratch
// folder) or contents.
void lay_out(const std::string& root, const Tree& tree)
{
    for (const auto& [name, content] : tree) {
        const std::string path = root + "/" + name;
        if (content == "<dir>") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << name;
        } else if (content.starts_with("->")) {
            std::string target = content.substr(2);
            if (target.starts_with("ROOT"))
                target = root + target.substr(4);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << name;
        } else {
            cli::write_file(path, content);
        }
    }
}

TEST(Links, NoFollowRefusesALinkToAFolder)
{
    // The walk relies on it: a link opened with O_NOFOLLOW as a folder fails
    // rather than giving the link itself, whether its target stands or not.
    cli::Scratch dir;
    lay_out(dir.path(), {{"real", "<dir>"}, {"l", "->real"}, {"dangling", "->missing"}});
    for (const char* name : {"l", "dangling"}) {
        SCOPED_TRACE(name);
        int fd = openat(AT_FDCWD, (dir / name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ENOTDIR);
        if (fd >= 0)
            close(fd);
    }
}

// A record whose path crosses a link fails with status 9 and writes nothing
// through it; the records before it stand. A link as the last component is
// replaced by the font, its target left alone.
TEST(Links, PathsThroughLinksAreRefused)
{
    const Sample& s = sample();
    const Tree base = {{"tree", "<dir>"}, {"outside", "<dir>"}};
    struct Case {
        const char* label;
        Tree before;                     // beside base
        std::vector<std::string> names;  // one record each, in the run's folder
        int status;
        Tree added;  // what the run adds to before, or replaces in it
        std::string cwd = "tree";
    };
    // Good records, some in folders still to be made, so that on several
    // cores the later ones are written ahead while the failing one waits.
    std::vector<std::string> several;
    Tree several_made = {{"tree/s", "<dir>"}};
    for (int i = 0; i < 24; ++i) {
        for (const std::string& name : {"f" + std::to_string(i) + ".pfb",
                                        "s/g" + std::to_string(i) + ".pfb"}) {
            several.push_back(name);
            several_made["tree/" + name] = s.font;
        }
    }
    std::vector<std::string> several_then_link = several;
    several_then_link.push_back("d/x.pfb");
    for (int i = 0; i < 10; ++i)
        several_then_link.push_back(i % 2 ? "h" + std::to_string(i) + ".pfb"
                                          : "d/h" + std::to_string(i) + ".pfb");
    const std::vector<Case> cases = {
        {"a link to a folder outside, the first component", {{"tree/d", "->ROOT/outside"}},
         {"d/f.pfb"}, 9, {}},
        {"the same behind dot and empty components", {{"tree/d", "->ROOT/outside"}},
         {"./d//f.pfb"}, 9, {}},
        {"a missing folder below the link", {{"tree/d", "->ROOT/outside"}}, {"d/new/f.pfb"}, 9,
         {}},
        {"a relative link out of the tree", {{"tree/d", "->../outside"}}, {"d/f.pfb"}, 9, {}},
        {"deep in the path",
         {{"tree/a", "<dir>"}, {"tree/a/b", "<dir>"}, {"tree/a/b/l", "->ROOT/outside"}},
         {"a/b/l/c.pfb"}, 9, {}},
        {"after several good records", {{"tree/d", "->ROOT/outside"}}, several_then_link, 9,
         several_made},
        {"a link to a folder inside the tree", {{"tree/real", "<dir>"}, {"tree/l", "->real"}},
         {"l/f.pfb"}, 9, {}},
        {"a link to a file", {{"outside/file", "kept\n"}, {"tree/x", "->ROOT/outside/file"}},
         {"x/f.pfb"}, 9, {}},
        {"a link as the last component",
         {{"outside/target.pfb", "kept\n"}, {"tree/f.pfb", "->ROOT/outside/target.pfb"},
          {"tree/a", "<dir>"}, {"tree/a/g.pfb", "->../../outside/target.pfb"}},
         {"f.pfb", "a/g.pfb"}, 0, {{"tree/f.pfb", s.font}, {"tree/a/g.pfb", s.font}}},
        {"the run's folder reached through a link", {{"here", "->tree"}}, {"a/f.pfb", "g.pfb"},
         0, {{"tree/a", "<dir>"}, {"tree/a/f.pfb", s.font}, {"tree/g.pfb", s.font}}, "here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string stream;
        for (const std::string& name : c.names)
            stream += record(name, s.body);
        Tree before = base;
        before.insert(c.before.begin(), c.before.end());
        Tree expected = before;
        for (const auto& [name, content] : c.added)
            expected[name] = content;
        // The informational lines up to the failing record: the first whose
        // folder part is not made of folders the case expects.
        std::string expected_err;
        for (const std::string& name : c.names) {
            expected_err += info(name, s.body.size());
            if (c.status != 0 && !expected.contains(c.cwd + "/" + name))
                break;
        }
        if (c.status != 0)
            expected_err += cannot;

        Outcome first;
        bool have_first = false;
        for (bool no_openat2 : {false, true}) {
            for (int cores : {1, 2, 6}) {
                SCOPED_TRACE(std::to_string(cores) + " cores" +
                             (no_openat2 ? ", without openat2" : ""));
                cli::Scratch root;
                lay_out(root.path(), before);
                ASSERT_EQ(snapshot_of(root.path()), before);
                cli::Run run = cli::from_stdin(stream, root / c.cwd);
                run.cores = cores;
                run.no_openat2 = no_openat2;
                cli::Result r = cli::run(QXFUNPACK_PATH, run);
                Outcome o{r.status, r.out, r.err, snapshot_of(root.path())};
                if (!have_first) {
                    first = o;
                    have_first = true;
                    EXPECT_EQ(o.status, c.status);
                    EXPECT_EQ(o.err, expected_err);
                    EXPECT_EQ(o.files, expected) << o;
                } else {
                    EXPECT_EQ(o, first);
                }
            }
        }
    }
}

// One thread swaps a real folder and a link to a folder outside, by
// renameat2(RENAME_EXCHANGE) in a loop, while qxfunpack unpacks thousands of
// records into that folder, run after run for a bounded time. Whatever it
// meets when, no byte lands outside: a run ends with status 0, or with 9 at
// the first record that met the link, and every file it leaves is a whole
// font in the real folder.
TEST(Links, SwappedFolderWritesNothingOutside)
{
    const Sample& s = sample();
    std::string stream;
    for (int i = 0; i < 3000; ++i)
        stream += record(i % 10 ? "d/f" + std::to_string(i) + ".pfb"
                                : "d/s" + std::to_string(i % 30) + "/g" + std::to_string(i) +
                                      ".pfb",
                         s.body);
    cli::Scratch input;
    cli::write_file(input / "stream.qxf", stream);
    const auto each = std::chrono::milliseconds(cli::sanitized ? 3000 : 1500);

    for (bool no_openat2 : {false, true}) {
        for (int cores : {1, 6}) {
            SCOPED_TRACE(std::to_string(cores) + " cores" +
                         (no_openat2 ? ", without openat2" : ""));
            cli::Scratch root;
            lay_out(root.path(), {{"tree", "<dir>"}, {"outside", "<dir>"}, {"tree/d", "<dir>"},
                                  {"tree/l", "->" + root / "outside"}});
            const std::string d = root / "tree/d", l = root / "tree/l";
            std::atomic<bool> stop{false};
            std::atomic<long> swaps{0};
            std::thread swapper([&] {
                while (!stop.load(std::memory_order_relaxed))
                    if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0)
                        swaps.fetch_add(1, std::memory_order_relaxed);
            });
            // Stopped and joined however the loop below ends.
            struct Join {
                std::thread& t;
                std::atomic<bool>& stop;
                void operator()()
                {
                    stop = true;
                    if (t.joinable())
                        t.join();
                }
                ~Join() { (*this)(); }
            } join{swapper, stop};

            int runs = 0, finished = 0;
            const auto end = std::chrono::steady_clock::now() + each;
            while (std::chrono::steady_clock::now() < end && !HasFailure()) {
                cli::Run run;
                run.args = {"--quiet", input / "stream.qxf"};
                run.cwd = root / "tree";
                run.cores = cores;
                run.no_openat2 = no_openat2;
                cli::Result r = cli::run(QXFUNPACK_PATH, run);
                ++runs;
                finished += r.status == 0;
                if (r.status != 0) {
                    // Under --quiet the failure names its record.
                    EXPECT_EQ(r.status, 9) << r.err;
                    EXPECT_TRUE(r.err.starts_with("qxfunpack: d/") &&
                                r.err.ends_with(".pfb: cannot rewrite outfile\n") &&
                                r.err.find('\n') == r.err.size() - 1)
                        << r.err;
                }
                ASSERT_EQ(cli::snapshot(root / "outside"), Tree{}) << "after run " << runs;
            }
            join();

            // The real folder, under whichever name it ended: only whole fonts
            // and the folders of the stream, no temporary left.
            const std::string real = cli::is_symlink(d) ? l : d;
            ASSERT_FALSE(cli::is_symlink(real));
            int fonts = 0;
            for (const auto& [name, content] : cli::snapshot(real)) {
                if (content == "<dir>")
                    continue;
                EXPECT_EQ(content, s.font) << name;
                ++fonts;
            }
            std::printf("%d cores%s: %d runs, %d ended with status 0, %ld swaps, %d fonts\n",
                        cores, no_openat2 ? " without openat2" : "", runs, finished,
                        swaps.load(), fonts);
            // The race was run: the real folder was met, and so was the link.
            EXPECT_GT(fonts, 0);
            EXPECT_GT(runs, finished);
        }
    }
}

}  // namespace
