#!/usr/bin/env python3
"""Builds the seed corpora under fuzz/seeds/<target>/.

Files come from three places: small crops of the test corpus encoded with
jbigtool (single-layer, layered, reduced, multi-plane), the conformance
files of the independent encoder, and hand-made variants of an encoded file
carrying every marker segment (COMMENT, NEWLEN, ATMOVE, SDRST, ABORT,
RESERVE, an unknown code, a lone ESC at the end). Each target's seeds start with the control
bytes that target reads first.

usage: make_seeds.py JBIGTOOL DATA_DIR OUT_DIR
  DATA_DIR: the folder holding corpus/ and conformance/, the repository's
  tests/data.
"""
import os
import struct
import subprocess
import sys
import tempfile


def read_pnm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    want = 3 if data[:2] == b'P4' else 4
    while len(fields) < want:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            while data[pos:pos + 1] != b'\n':
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    kind, w, h = fields[0], int(fields[1]), int(fields[2])
    return kind, w, h, data[pos:]


def crop(path, x0, y0, cw, ch, out):
    kind, w, h, px = read_pnm(path)
    cw, ch = min(cw, w - x0), min(ch, h - y0)
    if kind == b'P4':
        rb = (w + 7) // 8
        rows = []
        for y in range(y0, y0 + ch):
            bits = []
            for x in range(x0, x0 + cw):
                bits.append((px[y * rb + x // 8] >> (7 - x % 8)) & 1)
            row = bytearray((cw + 7) // 8)
            for i, b in enumerate(bits):
                row[i // 8] |= b << (7 - i % 8)
            rows.append(bytes(row))
        body = b''.join(rows)
        head = b'P4\n%d %d\n' % (cw, ch)
    else:
        spp = 3 if kind == b'P6' else 1
        body = b''.join(px[(y * w + x0) * spp:(y * w + x0 + cw) * spp] for y in range(y0, y0 + ch))
        head = kind + b'\n%d %d\n255\n' % (cw, ch)
    open(out, 'wb').write(head + body)


def encode(tool, src, out, layers=None, size=None):
    cmd = [tool, 'encode']
    if layers is not None:
        cmd += ['--layers', str(layers)]
    if size is not None:
        cmd += ['--size', size]
    subprocess.run(cmd + [src, out], check=True)
    return open(out, 'rb').read()


def sde_ends(data, start):
    """Offsets just past every ESC SDNORM / ESC SDRST after `start`."""
    ends, i = [], start
    while i + 1 < len(data):
        if data[i] == 0xFF:
            if data[i + 1] in (2, 3):
                ends.append(i + 2)
            i += 2
        else:
            i += 1
    return ends


def stripe_start(data):
    start = 20
    if data[2] <= 8 and data[start + 7:start + 10] == b'JBG':
        start += 10 + (data[start + 4] * 256 + data[start + 5]) - 4
    return start


def marker_variants(base):
    out = {}
    start = stripe_start(base)
    ends = sde_ends(base, start)
    first = ends[0]
    yd = struct.unpack('>I', base[8:12])[0]
    out['comment'] = base[:first] + b'\xff\x07' + struct.pack('>I', 5) + b'hello' + base[first:]
    out['comment-empty'] = base[:start] + b'\xff\x07\0\0\0\0' + base[start:]
    vl = bytearray(base)
    vl[19] |= 0x20
    vl = bytes(vl)
    out['newlen'] = vl[:first] + b'\xff\x05' + struct.pack('>I', max(1, yd - 3)) + vl[first:]
    out['newlen-same'] = vl[:first] + b'\xff\x05' + struct.pack('>I', yd) + vl[first:]
    out['newlen-no-vlength'] = base[:first] + b'\xff\x05' + struct.pack('>I', yd) + base[first:]
    out['atmove'] = base[:first] + b'\xff\x06' + struct.pack('>I', 0) + b'\x05\x00' + base[first:]
    out['atmove-negative'] = base[:first] + b'\xff\x06' + struct.pack('>I', 1) + b'\xfe\x00' + base[first:]
    sd = bytearray(base)
    for e in ends[:-1:2]:
        sd[e - 1] = 3
    out['sdrst'] = bytes(sd)
    out['abort'] = base[:first] + b'\xff\x04' + base[first:]
    out['reserve'] = base[:first] + b'\xff\x01' + base[first:]
    out['unknown-marker'] = base[:first] + b'\xff\x09' + base[first:]
    out['lone-esc'] = base[:first] + b'\xff'
    out['truncated'] = base[:start + (first - start) // 2]
    out['no-palette'] = base[:20] + base[start:]
    return out


def main():
    tool, datadir, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    corpus = os.path.join(datadir, 'corpus')
    files = {}
    with tempfile.TemporaryDirectory() as tmp:
        crops = [
            ('fax', 'fax-crc-p010_fine.pbm', 480, 1700, 160, 120),
            ('text', 'crc-p026_300dpi.pbm', 864, 2000, 120, 100),
            ('halftone', 'ht-ladybird_fs.pbm', 800, 600, 96, 80),
            ('lineart', 'la-ps-schematic_300dpi.pbm', 96, 900, 128, 64),
            ('noise', 'syn_7x9_noise50.pbm', 0, 0, 7, 9),
            ('checker', 'syn_checker1_1024.pbm', 0, 0, 40, 33),
            ('grey8', 'mb-grey8-camera_512.pgm', 200, 200, 40, 36),
            ('rgb24', 'mb-rgb24-astronaut_512.ppm', 200, 150, 20, 18),
        ]
        for tag, name, x, y, w, h in crops:
            src = os.path.join(tmp, tag + ('.ppm' if name.endswith('ppm') else '.pgm' if name.endswith('pgm') else '.pbm'))
            crop(os.path.join(corpus, name), x, y, w, h, src)
            out = os.path.join(tmp, tag + '.jbg')
            for layers, size in [(None, None), (2, None), (3, None), (1, '%dx0' % (w // 2))]:
                try:
                    data = encode(tool, src, out, layers, size)
                except subprocess.CalledProcessError:
                    continue
                files['%s-l%s%s' % (tag, layers or 0, '-half' if size else '')] = data
        for k, v in marker_variants(files['fax-l0']).items():
            files['fax-' + k] = v
        for k, v in marker_variants(files['grey8-l0']).items():
            files['grey8-' + k] = v
    conf = os.path.join(datadir, 'conformance')
    for name in sorted(os.listdir(conf)):
        if name.endswith('.jbg'):
            files['conf-' + name[:-4]] = open(os.path.join(conf, name), 'rb').read()

    def put(target, name, data):
        d = os.path.join(outdir, target)
        os.makedirs(d, exist_ok=True)
        open(os.path.join(d, name), 'wb').write(data)

    for name, data in sorted(files.items()):
        # fuzz_load: mode (own size), wanted size, layer limit, read cap.
        put('load', name, bytes([0x02, 0, 0, 0, 0, 0xFF, 0]) + data)
        if len(data) < 4096:
            put('load', name + '-small', bytes([0x04, 0, 40, 0, 30, 2, 7]) + data)
            # Again with one allocation failing (mode bit 3).
            put('load', name + '-nomem', bytes([0x0A, 0, 0, 0, 0, 0xFF, 0]) + data)
        # fuzz_info: requested width and height, then the file.
        # Only the header, the next 10 bytes and the trailer matter to it.
        put('info', name, b'\0\0\0\0' + data[:40] + data[-2:])
        # fuzz_feed: mode (own size), wanted size, layer limit, three cuts.
        if len(data) <= 65535 + 20:
            put('feed', name, bytes([0x02, 0, 0, 0, 0, 0xFF, 3, 1, 17, 40]) + data)
    # fuzz_roundtrip: a few shapes and depths.
    for i, depth in enumerate([0, 3, 9, 10, 11, 12, 13]):
        put('roundtrip', 'shape%d' % i, bytes([0x48 | i, depth, 30 + i, 20 + 2 * i, i % 5, 40, 30, 7]) +
            bytes((j * 37 + i) & 0xFF for j in range(64)))
    # fuzz_encode: each template choice and shape, some with the AT search,
    # one layer and several, wide and narrow (mode, MX, L0, layers, width,
    # height, shape parameter, the image's bytes).
    for t in range(4):
        for shape in range(4):
            mode = t | (shape << 4) | (4 if (t + shape) % 2 else 0) | (0x40 if shape == 3 and t == 1 else 0)
            put('encode', 't%d-shape%d' % (t, shape),
                bytes([mode, 8 + 8 * shape, 0, 1 + 3 * t, (t + shape) % 4, 0, 60 + 40 * t, 0, 50 + 30 * shape, 5 + t]) +
                bytes((j * 73 + 11 * t + shape) & 0xFF for j in range(96)))
    # Screens and runs with the layer count chosen (layers byte bit 7).
    for shape, period in ((2, 8), (3, 4)):
        put('encode', 'choose-layers-shape%d' % shape,
            bytes([0x06 | (shape << 4), 32, 0, 0, 0x80, 0, 200, 0, 180, period]) +
            bytes((j * 29 + shape) & 0xFF for j in range(96)))


if __name__ == '__main__':
    main()
