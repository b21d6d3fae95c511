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


if __name__ == '__main__':
    main(sys.argv[1])
