#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Real-font checks of qxfpack and qxfunpack.

Every PFB font that Debian's fonts-urw-base35, lmodern and tex-gyre install is
checked twice: as installed, and in its "-|" form, the same font with every
RD charstring introduced by "-|" instead. All of these fonts use RD, which the
packer leaves encrypted, so without the second form no real font would ever
exercise the charstring cipher.

  pack       the record is exactly what an independent reduction of the font
             (fontTools' eexec decryption, charstrings found by a plain
             sequential parse) says it must be; so is its compact record,
             with the RD charstrings decrypted too.
  tree       every installed path packed under its name relative to /, one
             stream listed by qxfunpack --list (every record's path, nothing
             written) and restored into an empty folder: every font in its
             folder. The compact stream of the same list restores, on one
             core and on every core, exactly the files the plain stream
             gives, and --compare of it against them finds nothing.
  roundtrip  fixed point of pack and unpack, the rebuilt font against an
             independent rebuild, t1disasm of original and rebuilt font,
             what two loads of each leave on Ghostscript's operand stack, and
             Ghostscript pixels of every glyph of both.

Nothing here uses the project's own cipher or parsing. Exit status: 0 all
fonts passed, 1 some failed, 77 (skipped) when fonts or tools are missing.
"""

import argparse
import concurrent.futures
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
PACKAGES = ("fonts-urw-base35", "lmodern", "tex-gyre")
WS = b"\t\n\r "
W = rb"[\t\n\r ]"
EEXEC_KEY = 55665
CHARSTRING_KEY = 4330
LEAD = re.compile(rb"(\d+) -\| ")
RD_LEAD = re.compile(rb"(\d+) RD ")
CLOSING = re.compile(
    rb"dup" + W + rb"*/FontName" + W + rb"+get" + W + rb"+exch" + W + rb"+definefont" + W +
    rb"+pop" + W + rb"*mark" + W + rb"+currentfile" + W + rb"+closefile\Z")
FIXED_CLOSING = b"dup/FontName get exch definefont pop\nmark currentfile closefile\n"
FIXED_TRAILER = (b"0" * 64 + b"\n") * 8 + b"cleartomark\n"
CONDITIONAL_SAVE = b"{save true}{false}ifelse"
RESTORE = b"{restore}if\n"
TIMEOUT = 300


class Skip(Exception):
    """A precondition of the test is missing: the run is reported as skipped."""


class Bad(Exception):
    """The font, a record or a rebuilt file is not what it must be."""


def eexec_module():
    try:
        from fontTools.misc import eexec
    except ImportError:
        raise Skip("fontTools is not installed (Debian package python3-fonttools)")
    return eexec


# The same eexec block is decrypted by several checks of one font.
@functools.lru_cache(maxsize=8)
def decrypt(data, key):
    return eexec_module().decrypt(data, key)[0]


def encrypt(data, key):
    return eexec_module().encrypt(data, key)[0]


# ---- fonts -----------------------------------------------------------------

def installed_fonts():
    """Distinct PFB files of the three packages, and the number of installed
    paths they appear under (lmodern links many of them twice)."""
    paths = installed_paths()
    return sorted({os.path.realpath(p) for p in paths}), len(paths)


def installed_paths():
    """Every installed path of a PFB file of the three packages."""
    missing, paths = [], []
    for package in PACKAGES:
        try:
            listing = subprocess.run(["dpkg", "-L", package], capture_output=True)
        except FileNotFoundError:
            raise Skip("dpkg is not available to list the fonts of %s" % package)
        if listing.returncode != 0:
            missing.append(package)
            continue
        found = 0
        for line in listing.stdout.decode().splitlines():
            if os.path.isfile(line):
                with open(line, "rb") as f:
                    if f.read(1) == b"\x80":
                        paths.append(line)
                        found += 1
        if found == 0:
            raise Bad("package %s is installed but holds no PFB font" % package)
    if missing:
        raise Skip("Debian package(s) not installed: %s" % " ".join(missing))
    return sorted(paths)


def parse_pfb(data):
    """The blocks before the end block, as (type, bytes)."""
    blocks, i = [], 0
    while True:
        if i + 2 > len(data) or data[i] != 128:
            raise Bad("no PFB block header at offset %d" % i)
        kind = data[i + 1]
        if kind == 3:
            return blocks
        if kind not in (1, 2) or i + 6 > len(data):
            raise Bad("bad PFB block at offset %d" % i)
        n = int.from_bytes(data[i + 2:i + 6], "little")
        if i + 6 + n > len(data):
            raise Bad("PFB block at offset %d runs past the end" % i)
        blocks.append((kind, data[i + 6:i + 6 + n]))
        i += 6 + n


def make_pfb(blocks):
    out = bytearray()
    for kind, data in blocks:
        out += bytes((128, kind)) + len(data).to_bytes(4, "little") + data
    return bytes(out + b"\x80\x03")


def is_trailer(block):
    return block.lstrip(WS)[:32] == b"0" * 32


def plain_kept(block):
    """The cleartext up to its last non-whitespace byte before the closing
    "currentfile eexec"."""
    text = block.rstrip(WS)
    if not text.endswith(b"eexec"):
        raise Bad("ASCII block does not end with eexec")
    text = text[:-5].rstrip(WS)
    if not text.endswith(b"currentfile"):
        raise Bad("ASCII block does not end with currentfile eexec")
    return text[:-11].rstrip(WS)


def eexec_kept(block):
    """The decrypted eexec text, lead bytes included, up to its last
    non-whitespace byte before the closing lines."""
    text = decrypt(block, EEXEC_KEY).rstrip(WS)
    m = CLOSING.search(text)
    if not m:
        raise Bad("binary block does not end with the closing lines")
    return text[:m.start()].rstrip(WS)


def charstrings(text, lead):
    """(start, length) of every charstring a sequential parse meets."""
    spans, pos = [], 0
    while True:
        m = lead.search(text, pos)
        if not m:
            return spans
        n = int(m.group(1))
        if m.end() + n > len(text):
            raise Bad("charstring at %d runs past the end of the text" % m.start())
        spans.append((m.end(), n))
        pos = m.end() + n


def transform_charstrings(text, cipher):
    out = bytearray(text)
    for start, n in charstrings(text, LEAD):
        out[start:start + n] = cipher(bytes(text[start:start + n]), CHARSTRING_KEY)
    return bytes(out)


def expected_body(font):
    body = b""
    for kind, data in parse_pfb(font):
        if kind == 1:
            if not is_trailer(data):
                body += plain_kept(data) + b"\ne\n"
        else:
            kept = eexec_kept(data) + b"\n"
            body += transform_charstrings(kept, decrypt)[4:]
    return body


def record(name, body):
    return b"%%!qxf %d %s\n" % (len(body), name.encode()) + body


def expected_compact_record(name, body):
    """The compact record of a font whose plain body is body: its RD
    charstrings decrypted in the eexec part, or the plain record when it has
    none."""
    split = body.find(b"\ne\n") + 3
    text = bytearray(body[split:])
    spans = charstrings(bytes(text), RD_LEAD)
    if split < 3 or not spans:
        return record(name, body)
    for start, n in spans:
        text[start:start + n] = decrypt(bytes(text[start:start + n]), CHARSTRING_KEY)
    compact = body[:split] + bytes(text)
    return b"%%!qxc RD %d %s\n" % (len(compact), name.encode()) + compact


def expected_rebuild(font):
    """The fixed form of a standard font: what unpacking its record must give."""
    blocks = parse_pfb(font)
    if [k for k, d in blocks] != [1, 2, 1] or not is_trailer(blocks[2][1]):
        raise Bad("not a font of one cleartext, one eexec and one trailer block")
    kept = plain_kept(blocks[0][1])
    plain = kept + b"\ncurrentfile eexec\n"
    eexec = b"\0\0\0\0" + eexec_kept(blocks[1][1])[4:] + b"\n" + FIXED_CLOSING
    trailer = FIXED_TRAILER + (RESTORE if CONDITIONAL_SAVE in kept else b"")
    return make_pfb([(1, plain), (2, encrypt(eexec, EEXEC_KEY)), (1, trailer)])


def dash_form(font):
    """The font with every RD charstring introduced by "-|" instead, and "-|"
    defined next to RD; everything else byte for byte."""
    blocks = parse_pfb(font)
    out = []
    for kind, data in blocks:
        if kind == 2:
            text = bytearray(decrypt(data, EEXEC_KEY))
            spans = charstrings(bytes(text), RD_LEAD)
            if not spans:
                raise Bad("no RD charstrings to rewrite")
            for start, n in spans:
                text[start - 3:start - 1] = b"-|"
            definition = re.search(rb"/RD" + W + rb"*\{[^}]*\}" + W + rb"*executeonly" + W +
                                   rb"+def" + W, text)
            if not definition:
                raise Bad("no RD definition to copy for -|")
            copy = b"/-|" + definition.group(0)[3:]
            text[definition.end():definition.end()] = copy
            data = encrypt(bytes(text), EEXEC_KEY)
        out.append((kind, data))
    return make_pfb(out)


def glyph_count(font):
    """Charstrings that follow /CharStrings in the eexec text."""
    for kind, data in parse_pfb(font):
        if kind == 2:
            text = decrypt(data, EEXEC_KEY)
            at = text.find(b"/CharStrings")
            lead = RD_LEAD if RD_LEAD.search(text) else LEAD
            return sum(1 for start, n in charstrings(text, lead) if start > at)
    raise Bad("no eexec block")


def font_name(font):
    m = re.search(rb"/FontName" + W + rb"*/([^\t\n\r /\[\]{}()<>%]+)", parse_pfb(font)[0][1])
    if not m:
        raise Bad("no /FontName in the cleartext")
    return m.group(1).decode()


# ---- the programs ------------------------------------------------------------

class Tools:
    def __init__(self, qxfpack, qxfunpack):
        self.qxfpack = os.path.abspath(qxfpack)
        self.qxfunpack = os.path.abspath(qxfunpack)


def run(argv, cwd, stdin=None):
    return subprocess.run(argv, cwd=cwd, input=stdin, capture_output=True, timeout=TIMEOUT)


def pack(tools, font, name, workdir, options=()):
    """qxfpack run on a copy of font called name in workdir."""
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, name), "wb") as f:
        f.write(font)
    p = run([tools.qxfpack, *options, name], workdir)
    if p.returncode != 0 or p.stderr:
        raise Bad("qxfpack %s: status %d, %r" % (name, p.returncode, p.stderr[:200]))
    return p.stdout


def unpack(tools, stream, name, length, workdir):
    """qxfunpack run on stream in an empty workdir; the one file it must
    leave there, called name."""
    os.makedirs(workdir)
    p = run([tools.qxfunpack], workdir, stream)
    info = b"extracting filename=(%s) from_len=%d\n" % (name.encode(), length)
    if p.returncode != 0 or p.stderr != info:
        raise Bad("qxfunpack: status %d, %r" % (p.returncode, p.stderr[:200]))
    left = os.listdir(workdir)
    if left != [name]:
        raise Bad("qxfunpack left %s" % sorted(left))
    with open(os.path.join(workdir, name), "rb") as f:
        return f.read()


def first_difference(a, b):
    n = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return "first difference at byte %d of %d/%d: %r vs %r" % (
        n, len(a), len(b), a[max(0, n - 8):n + 16], b[max(0, n - 8):n + 16])


# ---- packer check ----------------------------------------------------------

def check_pack(tools, font, name, workdir):
    body = expected_body(font)
    problems = check_record(pack(tools, font, name, workdir), record(name, body))
    compact = pack(tools, font, name, workdir, ["--compact"])
    return problems + ["compact: " + p for p in
                       check_record(compact, expected_compact_record(name, body))]


def check_record(got, want):
    if got == want:
        return []
    header_end, want_end = got.find(b"\n") + 1, want.find(b"\n") + 1
    problems = []
    if got[:header_end] != want[:want_end]:
        problems.append("record header %r, expected %r" % (got[:header_end], want[:want_end]))
    body, want_body = got[header_end:], want[want_end:]
    split, want_split = body.find(b"\ne\n") + 3, want_body.find(b"\ne\n") + 3
    if body[:split] != want_body[:want_split]:
        problems.append("plain part: " + first_difference(body[:split], want_body[:want_split]))
    if body[split:] != want_body[want_split:]:
        problems.append("eexec part: " + first_difference(body[split:], want_body[want_split:]))
    return problems


# ---- round trip --------------------------------------------------------------

def normalise_disasm(text):
    """Replaces what a round trip may change by one fixed form: whitespace
    around the currentfile eexec line, the closing lines and everything after
    them, which must be the trailer: zeros, cleartomark, and what follows it."""
    switch = re.search(W + rb"*currentfile" + W + rb"*eexec" + W + rb"*", text)
    if not switch:
        raise Bad("disassembly has no currentfile eexec")
    text = text[:switch.start()] + b"\n<currentfile eexec>\n" + text[switch.end():]
    tail = re.compile(W + rb"*dup" + W + rb"*/FontName" + W + rb"+get" + W + rb"+exch" + W +
                      rb"+definefont" + W + rb"+pop" + W + rb"*mark" + W + rb"+currentfile" + W +
                      rb"+closefile(?:" + W + rb"|0)*cleartomark.*\Z", re.S)
    closing = tail.search(text)
    if not closing:
        raise Bad("disassembly does not end with the closing lines and the trailer")
    return text[:closing.start()] + b"\n<closing lines and trailer>\n"


def disassemble(path):
    p = subprocess.run(["t1disasm", path], capture_output=True, timeout=TIMEOUT)
    if p.returncode != 0:
        raise Bad("t1disasm %s: status %d %r" % (path, p.returncode, p.stderr[:200]))
    return normalise_disasm(p.stdout)


# Every glyph of the font, in CharStrings order, one per cell of a grid over as
# many pages as it takes; each glyph name goes to stderr.
RENDER_PS = b"""
<< /PageSize [612 792] >> setpagedevice
count /qxfdepth exch def
FontFile (r) file true /PFBDecode filter cvx exec
count qxfdepth sub { pop } repeat
/qxffont FontDirectory FontName cvn get def
/qxfnames [ qxffont /CharStrings get { pop } forall ] def
/cell 40 def
/cols 612 cell idiv def /rows 792 cell idiv def /perpage cols rows mul def
qxffont 28 scalefont setfont
0 1 qxfnames length 1 sub {
  /i exch def
  i 0 gt i perpage mod 0 eq and { showpage } if
  i perpage mod cols mod cell mul 6 add
  792 i perpage mod cols idiv 1 add cell mul sub 10 add moveto
  qxfnames i get dup glyphshow (glyph: ) print dup length string cvs print (\\n) print
} for
showpage
"""
RESOLUTION = 100
CELL = 40


def pgm_pages(stream):
    """(width, height, pixels) of each page of a pgmraw stream."""
    pages, i = [], 0
    token = re.compile(rb"(?:[\t\n\r ]+|#[^\n]*\n)*(\S+)")
    while i < len(stream):
        fields = []
        for _ in range(4):
            m = token.match(stream, i)
            if not m:
                raise Bad("cut pgm stream")
            fields.append(m.group(1))
            i = m.end()
        if fields[0] != b"P5":
            raise Bad("not a pgm stream")
        w, h = int(fields[1]), int(fields[2])
        i += 1
        pages.append((w, h, stream[i:i + w * h]))
        i += w * h
    return pages


def render(path, name, workdir):
    """The pages and glyph names of one Ghostscript run over every glyph."""
    program = os.path.join(workdir, "render.ps")
    if not os.path.exists(program):
        with open(program, "wb") as f:
            f.write(RENDER_PS)
    p = subprocess.run(
        ["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "--permit-file-read=%s/" % workdir,
         "-sstdout=%stderr", "-sDEVICE=pgmraw", "-r%d" % RESOLUTION, "-dTextAlphaBits=4",
         "-sFontFile=" + path, "-sFontName=" + name, "-sOutputFile=-", program],
        capture_output=True, timeout=TIMEOUT)
    if p.returncode != 0:
        raise Bad("gs on %s: status %d %r" % (os.path.basename(path), p.returncode,
                                              p.stderr[-300:]))
    return pgm_pages(p.stdout), [line[7:] for line in p.stderr.splitlines()
                                  if line.startswith(b"glyph: ")]


# The font run twice, as a document that loads it again does; after each run
# the types of whatever it left on the operand stack, top first.
STACK_PS = b"""
/qxfshow { count /qxfn exch def (stack:) print
  0 1 qxfn 1 sub { index type ( ) print =only } for (\\n) print } def
/qxfload { FontFile (r) file true /PFBDecode filter cvx exec } def
qxfload qxfshow qxfload qxfshow
"""


def operand_stack(path, workdir):
    """What two loads of the font leave on Ghostscript's operand stack."""
    program = os.path.join(workdir, "stack.ps")
    if not os.path.exists(program):
        with open(program, "wb") as f:
            f.write(STACK_PS)
    p = subprocess.run(
        ["gs", "-q", "-dNODISPLAY", "-dNOPAUSE", "-dBATCH", "-dSAFER",
         "--permit-file-read=%s/" % workdir, "-sFontFile=" + path, program],
        capture_output=True, timeout=TIMEOUT)
    lines = [line for line in p.stdout.splitlines() if line.startswith(b"stack:")]
    if p.returncode != 0 or len(lines) != 2:
        raise Bad("gs loading %s twice: status %d %r" % (os.path.basename(path), p.returncode,
                                                         (p.stdout + p.stderr)[-300:]))
    return [line[6:].decode().strip() or "empty" for line in lines]


def compare_renders(a, b, what):
    (pages_a, names_a), (pages_b, names_b) = a, b
    if names_a != names_b:
        return ["%s: glyph lists differ (%d vs %d glyphs)" % (what, len(names_a), len(names_b))]
    for number, (pa, pb) in enumerate(zip(pages_a, pages_b)):
        if pa != pb:
            w, h, pixels = pa
            at = next(i for i, (x, y) in enumerate(zip(pixels, pb[2])) if x != y)
            px = CELL * RESOLUTION // 72
            cols, rows = 612 // CELL, 792 // CELL
            cell = min(at % w // px, cols - 1) + cols * min(at // w // px, rows - 1)
            index = number * cols * rows + cell
            near = names_a[index].decode() if index < len(names_a) else "?"
            return ["%s: pixels differ on page %d, first near glyph /%s" % (what, number + 1, near)]
    if len(pages_a) != len(pages_b):
        return ["%s: %d pages vs %d" % (what, len(pages_a), len(pages_b))]
    return []


def has_ink(rendering):
    return any(min(pixels) < 128 for w, h, pixels in rendering[0])


def round_trip(tools, font, name, workdir, label, problems):
    """Fixed point and fixed form of one font; returns the rebuilt font."""
    r1 = pack(tools, font, name, os.path.join(workdir, "original"))
    f1 = unpack(tools, r1, name, body_length(r1), os.path.join(workdir, "rebuilt"))
    r2 = pack(tools, f1, name, os.path.join(workdir, "rebuilt"))
    if r2 != r1:
        problems.append("%s fixed point: packing the rebuilt font gives another record, %s"
                        % (label, first_difference(r2, r1)))
    f2 = unpack(tools, r2, name, body_length(r2), os.path.join(workdir, "again"))
    if f2 != f1:
        problems.append("%s fixed form: the rebuilt font does not come back byte for byte, %s"
                        % (label, first_difference(f2, f1)))
    want = expected_rebuild(font)
    if f1 != want:
        problems.append("%s rebuild: not the fixed form of the original, %s"
                        % (label, first_difference(f1, want)))
    return f1


def body_length(record):
    return len(record) - record.find(b"\n") - 1


def check_roundtrip(tools, font, name, workdir):
    problems = []
    dash = dash_form(font)
    files = {"original": font, "dash": dash}
    for key, form, label in (("rebuilt", font, "as installed:"),
                             ("dash-rebuilt", dash, "-| form:")):
        try:
            files[key] = round_trip(tools, form, name, os.path.join(workdir, key), label,
                                    problems)
        except Bad as e:
            problems.append("%s %s" % (label, e))
    for key, data in files.items():
        files[key] = os.path.join(workdir, key + ".pfb")
        with open(files[key], "wb") as f:
            f.write(data)

    for a, b, label in (("original", "rebuilt", "as installed:"),
                        ("dash", "dash-rebuilt", "-| form:")):
        if b in files:
            try:
                da, db = disassemble(files[a]), disassemble(files[b])
                if da != db:
                    problems.append("%s t1disasm differs: %s" % (label, first_difference(da, db)))
            except Bad as e:
                problems.append("%s t1disasm: %s" % (label, e))

    for a, b, label in (("original", "rebuilt", "as installed:"),
                        ("dash", "dash-rebuilt", "-| form:")):
        if b in files:
            try:
                sa, sb = operand_stack(files[a], workdir), operand_stack(files[b], workdir)
                if sa != sb:
                    problems.append("%s operand stack after two loads: %s, the original's %s"
                                    % (label, " / ".join(sb), " / ".join(sa)))
            except Bad as e:
                problems.append("%s operand stack: %s" % (label, e))

    fontname = font_name(font)
    original = render(files["original"], fontname, workdir)
    shown, count = len(original[1]), glyph_count(font)
    if shown != count or not has_ink(original):
        problems.append("render: %d glyphs shown of %d, ink %s" % (shown, count, has_ink(original)))
    for key, label in (("rebuilt", "as installed: render"),
                       ("dash-rebuilt", "-| form: render against the original")):
        if key in files:
            try:
                problems += compare_renders(original, render(files[key], fontname, workdir), label)
            except Bad as e:
                problems.append("%s: %s" % (label, e))
    return problems


# ---- a tree of fonts ---------------------------------------------------------

def check_tree(tools, paths, scratch, jobs):
    """Every path packed from / under its name relative to /, as a user packs
    a tree, into one stream, which one run on the list of the names gives
    too; the stream's listing names every record, and
    the stream restored into an empty folder gives every font back in its
    folder, in fixed form, and nothing else."""
    names = [os.path.relpath(p, "/") for p in paths]
    stream, info = b"", b""
    for name in names:
        p = run([tools.qxfpack, name], "/")
        if p.returncode != 0 or p.stderr:
            return ["qxfpack %s: status %d, %r" % (name, p.returncode, p.stderr[:200])]
        stream += p.stdout
        info += b"extracting filename=(%s) from_len=%d\n" % (name.encode(), body_length(p.stdout))
    problems = check_files_from(tools, stream, names)
    problems += check_listing(tools, stream, names, scratch)
    restored = os.path.join(scratch, "restored")
    os.makedirs(restored)
    p = run([tools.qxfunpack], restored, stream)
    if p.returncode != 0 or p.stderr != info:
        return problems + ["qxfunpack: status %d, %r" % (p.returncode, p.stderr[-300:])]
    found = []
    for top, dirs, files in os.walk(restored):
        found += [os.path.relpath(os.path.join(top, f), restored) for f in files]
    if sorted(found) != sorted(names):
        problems.append("restored %d files, not the %d packed: %s" % (
            len(found), len(names), sorted(set(found) ^ set(names))[:5]))
    with concurrent.futures.ProcessPoolExecutor(max(1, jobs)) as pool:
        for problem in pool.map(compare_restored, paths, names, [restored] * len(paths)):
            if problem:
                problems.append(problem)
    return problems + check_compact_tree(tools, names, restored, scratch)


def tree_files(folder):
    files = {}
    for top, dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def check_compact_tree(tools, names, restored, scratch):
    """The compact stream of the names restores, on every core and on one,
    exactly the files that the plain stream restored; --compare of it in the
    restored folder finds every font the same."""
    names_list = b"".join(name.encode() + b"\n" for name in names)
    p = run([tools.qxfpack, "--compact", "--files-from", "-"], "/", names_list)
    if p.returncode != 0 or p.stderr:
        return ["qxfpack --compact --files-from: status %d, %r" % (p.returncode, p.stderr[-300:])]
    stream = p.stdout
    if not stream.startswith(b"%!qxc RD "):
        return ["qxfpack --compact: the first record is not compact: %r" % stream[:40]]
    problems = []
    want = tree_files(restored)
    cores = sorted(os.sched_getaffinity(0))
    for label, allowed in (("every core", cores), ("one core", cores[:1])):
        folder = os.path.join(scratch, "compact")
        os.makedirs(folder)
        p = subprocess.run([tools.qxfunpack, "--quiet"], cwd=folder, input=stream,
                           capture_output=True, timeout=600,
                           preexec_fn=lambda: os.sched_setaffinity(0, allowed))
        if p.returncode != 0 or p.stderr:
            problems.append("qxfunpack of the compact stream, %s: status %d, %r"
                            % (label, p.returncode, p.stderr[-300:]))
        elif tree_files(folder) != want:
            problems.append("qxfunpack of the compact stream, %s: not the plain stream's files"
                            % label)
        shutil.rmtree(folder)
    p = run([tools.qxfunpack, "--compare"], restored, stream)
    if p.returncode != 0 or p.stderr:
        problems.append("qxfunpack --compare of the compact stream: status %d, %r"
                        % (p.returncode, p.stderr[-300:]))
    return problems


def check_files_from(tools, stream, names):
    """qxfpack --files-from of the same names, in one run, writes the very
    stream that one run per font gives, on every core and on one."""
    problems = []
    names_list = b"".join(name.encode() + b"\n" for name in names)
    cores = sorted(os.sched_getaffinity(0))
    for label, allowed in (("every core", cores), ("one core", cores[:1])):
        p = subprocess.run([tools.qxfpack, "--files-from", "-"], cwd="/", input=names_list,
                           capture_output=True, timeout=600,
                           preexec_fn=lambda: os.sched_setaffinity(0, allowed))
        if p.returncode != 0 or p.stderr:
            problems.append("qxfpack --files-from, %s: status %d, %r"
                            % (label, p.returncode, p.stderr[-300:]))
        elif p.stdout != stream:
            problems.append("qxfpack --files-from, %s: not the stream of one run per font; %s"
                            % (label, first_difference(p.stdout, stream)))
    return problems


def check_listing(tools, stream, names, scratch):
    """qxfunpack --list of the stream names every record's path, in stream
    order, one per line, and writes nothing, from standard input as from a
    file operand."""
    problems = []
    stream_file = os.path.join(scratch, "stream.qxf")
    with open(stream_file, "wb") as f:
        f.write(stream)
    want = b"".join(name.encode() + b"\n" for name in names)
    for label, argv, stdin in (("standard input", [tools.qxfunpack, "--list"], stream),
                               ("operand", [tools.qxfunpack, "--list", stream_file], None)):
        listed = os.path.join(scratch, "listed")
        os.makedirs(listed)
        p = run(argv, listed, stdin)
        if p.returncode != 0 or p.stderr:
            problems.append("qxfunpack --list, %s: status %d, %r"
                            % (label, p.returncode, p.stderr[-300:]))
        elif p.stdout != want:
            got = p.stdout.split(b"\n")
            problems.append("qxfunpack --list, %s: %d lines, not the %d records' paths; %s"
                            % (label, len(got) - 1, len(names),
                               first_difference(p.stdout, want)))
        if os.listdir(listed):
            problems.append("qxfunpack --list, %s, wrote %s" % (label, os.listdir(listed)[:5]))
        shutil.rmtree(listed)
    os.remove(stream_file)
    return problems


def compare_restored(path, name, restored):
    target = os.path.join(restored, name)
    if not os.path.isfile(target) or os.path.islink(target):
        return None
    with open(path, "rb") as f:
        want = expected_rebuild(f.read())
    with open(target, "rb") as f:
        got = f.read()
    if got != want:
        return "%s: not the fixed form of the original, %s" % (name, first_difference(got, want))
    return None


# ---- driver ------------------------------------------------------------------

def check_font(mode, tools, path, scratch):
    """All problems of one font; a crash of the checker counts as one."""
    name = os.path.basename(path)
    workdir = tempfile.mkdtemp(prefix=name + "-", dir=scratch)
    try:
        with open(path, "rb") as f:
            font = f.read()
        if mode == "pack":
            problems = ["as installed: " + p for p in
                        check_pack(tools, font, name, os.path.join(workdir, "as-installed"))]
            problems += ["-| form: " + p for p in
                         check_pack(tools, dash_form(font), name, os.path.join(workdir, "dash"))]
        else:
            problems = check_roundtrip(tools, font, name, workdir)
    except (Bad, subprocess.TimeoutExpired, OSError) as e:
        problems = [str(e)]
    shutil.rmtree(workdir, ignore_errors=True)
    return path, problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("pack", "roundtrip", "tree"))
    parser.add_argument("--qxfpack", required=True)
    parser.add_argument("--qxfunpack", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("fonts", nargs="*", help="font files (default: the installed fonts)")
    args = parser.parse_intermixed_args(argv)
    started = time.monotonic()
    try:
        eexec_module()
        if args.mode == "roundtrip":
            for tool, package in (("t1disasm", "t1utils"), ("gs", "ghostscript")):
                if not shutil.which(tool):
                    raise Skip("%s is not installed (Debian package %s)" % (tool, package))
        if args.mode == "tree":
            tree = [os.path.abspath(f) for f in args.fonts] or installed_paths()
        elif args.fonts:
            fonts, paths = args.fonts, len(args.fonts)
        else:
            fonts, paths = installed_fonts()
    except Skip as e:
        print("SKIPPED: %s" % e)
        return SKIP
    except Bad as e:
        print("FAILED: %s" % e)
        return 1
    tools = Tools(args.qxfpack, args.qxfunpack)
    if args.mode == "tree":
        with tempfile.TemporaryDirectory(prefix="qxf-tree-") as scratch:
            try:
                problems = check_tree(tools, tree, scratch, args.jobs)
            except (Bad, subprocess.TimeoutExpired, OSError) as e:
                problems = [str(e)]
        for p in problems:
            print("FAILED %s" % p)
        print("tree: %d paths in %d folders packed from / and restored, %d problems, %.1f s"
              % (len(tree), len({os.path.dirname(p) for p in tree}), len(problems),
                 time.monotonic() - started))
        return 1 if problems else 0
    failures = []
    with tempfile.TemporaryDirectory(prefix="qxf-%s-" % args.mode) as scratch:
        with concurrent.futures.ProcessPoolExecutor(max(1, args.jobs)) as pool:
            jobs = [pool.submit(check_font, args.mode, tools, f, scratch) for f in fonts]
            for job in concurrent.futures.as_completed(jobs):
                path, problems = job.result()
                if problems:
                    failures.append((path, problems))
    for path, problems in sorted(failures):
        print("FAILED %s" % path)
        for p in problems:
            print("    %s" % p)
    print("%s: %d fonts checked (%d installed paths), as installed and in -| form, "
          "%d failed, %.1f s on %d workers" % (args.mode, len(fonts), paths, len(failures),
                                                time.monotonic() - started, args.jobs))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
