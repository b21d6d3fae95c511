#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Each real-font check must be able to fail.

realfonts.py is run on two installed fonts with the real programs (all must
pass) and then with stand-ins that run the real program and damage its output
in one small, typical way. Each run must fail, and report exactly the checks
that the damage concerns, no fewer and no others.

The stand-ins are this script itself, called as
  selftest.py --act MODE REAL-PROGRAM ARGS...
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean
import realfonts as rf  # noqa: E402

PREFERRED = ("C059-Roman.pfb", "lmr10.pfb")
PATH_OPERATORS = {4, 5, 6, 7, 8, 21, 22, 30, 31}  # moveto, lineto and curveto forms
HEADER = re.compile(rb"(%!qxf |%!qxc [^ \n]+ )(\d+) ([^\n]*)\n")  # plain or compact


# ---- damage ------------------------------------------------------------------

def nudge_first_outline(font):
    """The font with one coordinate of one glyph moved by one unit: the first
    path operand stored as a one-byte number in the first glyph that has one."""
    blocks = rf.parse_pfb(font)
    kind, data = blocks[1]
    text = bytearray(rf.decrypt(data, rf.EEXEC_KEY))
    lead = rf.RD_LEAD if rf.RD_LEAD.search(bytes(text)) else rf.LEAD
    glyphs_from = text.find(b"/CharStrings")
    for start, n in rf.charstrings(bytes(text), lead):
        if start < glyphs_from:
            continue
        charstring = bytearray(rf.decrypt(bytes(text[start:start + n]), rf.CHARSTRING_KEY))
        i, operand = 4, None  # after the lenIV bytes
        while i < len(charstring):
            b = charstring[i]
            if b >= 32:
                operand = i if 33 <= b <= 245 else None
                i += 1 if b <= 246 else 2 if b <= 254 else 5
            elif b in PATH_OPERATORS and operand is not None:
                charstring[operand] += 1
                text[start:start + n] = rf.encrypt(bytes(charstring), rf.CHARSTRING_KEY)
                blocks[1] = (2, rf.encrypt(bytes(text), rf.EEXEC_KEY))
                return rf.make_pfb(blocks)
            else:
                operand = None
                i += 2 if b == 12 else 1
    raise rf.Bad("no glyph with a one-byte path operand")


def touch_first_line(font):
    """The font with the last byte of its first cleartext line changed: text
    that no renderer reads, but a disassembly shows."""
    blocks = rf.parse_pfb(font)
    plain = bytearray(blocks[0][1])
    end = plain.index(b"\n")
    while plain[end - 1] in rf.WS:
        end -= 1
    plain[end - 1] = ord("x") if plain[end - 1] != ord("x") else ord("y")
    blocks[0] = (1, bytes(plain))
    return rf.make_pfb(blocks)


def lead_bytes(font):
    """The font with lead bytes other than the four zeros of the fixed form."""
    blocks = rf.parse_pfb(font)
    text = rf.decrypt(blocks[1][1], rf.EEXEC_KEY)
    blocks[1] = (2, rf.encrypt(b"qxf!" + text[4:], rf.EEXEC_KEY))
    return rf.make_pfb(blocks)


def stray_operand(font):
    """The font with a trailer that leaves a value on the operand stack, as a
    trailer that does not close the cleartext's conditional save does."""
    blocks = rf.parse_pfb(font)
    kind, data = blocks[2]
    blocks[2] = (kind, data.replace(b"cleartomark\n", b"cleartomark\nfalse\n"))
    return rf.make_pfb(blocks)


def damage_body(mode, body):
    split = body.index(b"\ne\n")
    if mode == "plain-byte":
        at = split // 2
        return body[:at] + bytes([body[at] ^ 1]) + body[at + 1:]
    if mode == "whitespace-kept":
        return body[:split] + b"\n" + body[split:]
    if mode == "lead-bytes-kept":
        return body[:split + 3] + b"\0\0\0\0" + body[split + 3:]
    if mode == "charstrings-encrypted":
        return body[:split + 3] + rf.transform_charstrings(body[split + 3:], rf.encrypt)
    raise ValueError(mode)


def act(mode, real, args):
    """Runs as a damaged qxfpack or qxfunpack."""
    if mode in ("plain-byte", "whitespace-kept", "lead-bytes-kept", "charstrings-encrypted"):
        p = subprocess.run([real] + args, capture_output=True)
        sys.stderr.buffer.write(p.stderr)
        if p.returncode != 0:
            return p.returncode
        m = HEADER.match(p.stdout)
        body = damage_body(mode, p.stdout[m.end():])
        sys.stdout.buffer.write(m.group(1) + b"%d %s\n" % (len(body), m.group(3)) + body)
        return 0
    stream = sys.stdin.buffer.read()
    p = subprocess.run([real] + args, input=stream)
    damage = {"charstring": nudge_first_outline, "cleartext": touch_first_line,
              "lead-bytes": lead_bytes, "stray-operand": stray_operand}[mode]
    for m in HEADER.finditer(stream):
        with open(m.group(3), "rb") as f:
            font = f.read()
        with open(m.group(3), "wb") as f:
            f.write(damage(font))
    return p.returncode


# ---- the proof -----------------------------------------------------------------

# (check, damaged program, mode, problems that must be reported, problems that
# must not be)
CASES = [
    ("pack", "qxfpack", "plain-byte",
     ["as installed: plain part", "-| form: plain part"], ["eexec part"]),
    ("pack", "qxfpack", "whitespace-kept",
     ["as installed: plain part", "-| form: plain part"], ["eexec part"]),
    ("pack", "qxfpack", "lead-bytes-kept",
     ["as installed: eexec part", "-| form: eexec part"], ["plain part"]),
    # The installed fonts have no "-|" charstring, so only their -| form shows it.
    ("pack", "qxfpack", "charstrings-encrypted",
     ["-| form: eexec part"], ["as installed:", "plain part"]),
    ("roundtrip", "qxfunpack", "charstring",
     ["as installed: fixed point", "as installed: rebuild", "as installed: t1disasm differs",
      "as installed: render", "-| form: fixed point", "-| form: rebuild",
      "-| form: t1disasm differs", "-| form: render against the original"], []),
    ("roundtrip", "qxfunpack", "cleartext",
     ["as installed: fixed point", "as installed: rebuild", "as installed: t1disasm differs",
      "-| form: t1disasm differs"], ["render"]),
    # Packing drops the lead bytes, so only the independent rebuild sees them.
    ("roundtrip", "qxfunpack", "lead-bytes",
     ["as installed: rebuild", "-| form: rebuild"], ["fixed point", "t1disasm", "render"]),
    # The trailer is dropped by packing and not disassembled or drawn: only
    # the rebuild and the interpreter's operand stack see it.
    ("roundtrip", "qxfunpack", "stray-operand",
     ["as installed: rebuild", "-| form: rebuild", "as installed: operand stack",
      "-| form: operand stack"], ["fixed point", "t1disasm", "render"]),
    ("roundtrip", "qxfpack", "plain-byte",
     ["as installed: fixed point", "-| form: fixed point"], []),
]


def run_check(check, qxfpack, qxfunpack, fonts):
    p = subprocess.run([sys.executable, os.path.join(HERE, "realfonts.py"), check,
                        "--qxfpack", qxfpack, "--qxfunpack", qxfunpack] + fonts,
                       capture_output=True, text=True, timeout=1200)
    return p.returncode, p.stdout + p.stderr


def choose_fonts():
    fonts, _ = rf.installed_fonts()
    chosen = [f for f in fonts if os.path.basename(f) in PREFERRED]
    return chosen if len(chosen) == len(PREFERRED) else fonts[:2]


def main():
    if len(sys.argv) > 3 and sys.argv[1] == "--act":
        return act(sys.argv[2], sys.argv[3], sys.argv[4:])
    qxfpack, qxfunpack = (os.path.abspath(p) for p in sys.argv[1:3])
    try:
        rf.eexec_module()
        for tool, package in (("t1disasm", "t1utils"), ("gs", "ghostscript")):
            if not shutil.which(tool):
                raise rf.Skip("%s is not installed (Debian package %s)" % (tool, package))
        fonts = choose_fonts()
    except rf.Skip as e:
        print("SKIPPED: %s" % e)
        return rf.SKIP

    failed = 0
    for check in ("pack", "roundtrip"):
        status, output = run_check(check, qxfpack, qxfunpack, fonts)
        if status != 0:
            failed += 1
            print("FAILED: %s with the real programs:\n%s" % (check, output))

    with tempfile.TemporaryDirectory(prefix="qxf-selftest-") as scratch:
        for check, program, mode, expected, unexpected in CASES:
            stand_in = os.path.join(scratch, "%s-%s" % (program, mode))
            real = qxfpack if program == "qxfpack" else qxfunpack
            with open(stand_in, "w") as f:
                f.write('#!/bin/sh\nexec %s %s --act %s %s "$@"\n'
                        % (sys.executable, os.path.abspath(__file__), mode, real))
            os.chmod(stand_in, 0o755)
            tools = (stand_in, qxfunpack) if program == "qxfpack" else (qxfpack, stand_in)
            status, output = run_check(check, tools[0], tools[1], fonts)
            reports = re.findall(r"^FAILED (.*)$", output, re.M)
            missing = [e for e in expected
                       if len(re.findall(r"^    " + re.escape(e), output, re.M)) < len(fonts)]
            extra = [u for u in unexpected if re.search(r"^    .*" + re.escape(u), output, re.M)]
            ok = status == 1 and sorted(reports) == sorted(fonts) and not missing and not extra
            print("%s %s check against %s damaged by %s" % ("ok  " if ok else "FAIL", check,
                                                            program, mode))
            if not ok:
                failed += 1
                print("    status %d; not reported: %s; wrongly reported: %s\n%s"
                      % (status, missing, extra, output))
    print("selftest: %d fonts, %d damaged runs, %d wrong" % (len(fonts), len(CASES), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
