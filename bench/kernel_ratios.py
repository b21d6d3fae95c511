# SPDX-License-Identifier: MIT
"""Prints the kernel ratios of one Google Benchmark run (its JSON output):
each fast path against its baseline from the same run, per input.

    /usr/bin/python3 bench/kernel_ratios.py build-bench/kernels.json
"""
import json
import sys

# (measured, baseline, target, inputs the target applies to): bytes per
# second, measured / baseline. The Debian fonts have no " -| " charstrings,
# so the charstring targets are judged on the synthetic font only.
BOTH, SYNTHETIC = ('real_font', 'synthetic'), ('synthetic',)
PAIRS = [
    ('type1_decrypt', 'plain_loop_decrypt', 4.0, BOTH),
    ('charstring_decrypt', 'plain_loop_charstring_decrypt', 4.0, SYNTHETIC),
    ('scan_charstrings_decrypt', 'plain_loop_charstrings', 4.0, SYNTHETIC),
    ('type1_encrypt', 'plain_loop_encrypt', None, ()),
    ('rebuild_pfb', 'rebuild_two_passes', 1.5, SYNTHETIC),
    ('pack_font', 'plain_loop_decrypt', None, ()),
]


def main(path):
    runs = json.load(open(path))['benchmarks']
    speed = {}
    for r in runs:
        # With repetitions, the median aggregate; without, the single run.
        if r.get('run_type') == 'aggregate' and r.get('aggregate_name') != 'median':
            continue
        name = r.get('run_name', r['name']).split('/min_time')[0]
        if r.get('error_occurred'):
            continue
        speed[name] = r['bytes_per_second']
    print(f"{'benchmark':34s} {'input':10s} {'MB/s':>9s}")
    for name in sorted(speed):
        kernel, subject = name.rsplit('/', 1)
        print(f'{kernel:34s} {subject:10s} {speed[name] / 1e6:9.1f}')
    print('\nratios (same run)')
    for subject in ('real_font', 'synthetic'):
        for fast, base, target, judged in PAIRS:
            a, b = speed.get(f'{fast}/{subject}'), speed.get(f'{base}/{subject}')
            if a is None or b is None:
                continue
            verdict = ''
            if target is not None and subject in judged:
                verdict = f"target >= {target}: {'met' if a / b >= target else 'NOT met'}"
            print(f'  {fast + " / " + base:52s} {subject:10s} {a / b:6.2f}  {verdict}')
    equal_runs(speed)


# The many-run kernel on N runs of one length against one chain per run: with
# 8 runs or more it must reach RUNS_TARGET times the chain.
RUNS_KERNEL, RUNS_BASE, RUNS_TARGET, RUNS_JUDGED_FROM = (
    'type1_encrypt_runs', 'type1_encrypt_run_each', 4.0, 8)
RUNS_WIDTHS = ('portable', 'sse2', 'avx2')


def equal_runs(speed):
    shapes = {}
    for name in speed:
        kernel, subject = name.rsplit('/', 1)
        if kernel == RUNS_KERNEL and subject.startswith('equal_'):
            count, length = subject[len('equal_'):].split('x', 1)
            shapes.setdefault(length, []).append(int(count))
    if not shapes:
        return
    print(f'\n{RUNS_KERNEL} on runs of one length against {RUNS_BASE}'
          ' (MB/s, medians, same run)')
    widths = [w for w in RUNS_WIDTHS
              if any(f'{RUNS_KERNEL}_{w}/equal_' in n for n in speed)]
    print(f"  {'length':>6s} {'runs':>4s} {'kernel':>9s} {'one chain':>9s} {'ratio':>6s}"
          + ''.join(f' {w:>9s}' for w in widths) + '  target')
    for length in sorted(shapes, key=lambda l: (l[-3:], int(l[:-3]))):
        for count in sorted(shapes[length]):
            subject = f'equal_{count}x{length}'
            a = speed.get(f'{RUNS_KERNEL}/{subject}')
            b = speed.get(f'{RUNS_BASE}/{subject}')
            if a is None or b is None:
                continue
            verdict = ''
            if count >= RUNS_JUDGED_FROM:
                verdict = f">= {RUNS_TARGET}x: {'met' if a / b >= RUNS_TARGET else 'NOT met'}"
            cells = ''.join(
                f' {speed[k] / 1e6:9.1f}' if (k := f'{RUNS_KERNEL}_{w}/{subject}') in speed
                else f" {'-':>9s}" for w in widths)
            print(f'  {length:>6s} {count:4d} {a / 1e6:9.1f} {b / 1e6:9.1f} {a / b:6.2f}'
                  f'{cells}  {verdict}')


if __name__ == '__main__':
    main(sys.argv[1])
