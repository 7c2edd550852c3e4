#!/usr/bin/env python3
"""Independent reference of the colour engine's arithmetic, used to pin expected pixels in the tests.

Written apart from the C++ code, straight from the engine's rules, and evaluated lazily: only the curve
points, grid nodes and output entries that the requested pixels touch are computed. Python floats are IEEE
doubles and every expression keeps the C++ evaluation order, so results agree bit for bit.

usage: engine_reference.py PROFILE DATATYPE(0|1) R,G,B [R,G,B ...]
"""
import functools
import math
import struct
import sys


def trunc(v):
    return int(v)  # toward zero


def lut16(path, intent=0):
    data = open(path, 'rb').read()
    count = struct.unpack('>I', data[128:132])[0]
    table = {}
    for k in range(count):
        sig, off, size = struct.unpack('>4sII', data[132 + 12 * k:144 + 12 * k])
        table.setdefault(sig, (off, size))
    first = {0: b'A2B0', 1: b'A2B2', 2: b'A2B1', 3: b'A2B2'}.get(intent, b'A2B0')
    off, _ = table.get(first) or table[b'A2B2']
    assert data[off:off + 4] == b'mft2'
    i, o, g = data[off + 8], data[off + 9], data[off + 10]
    n, m = struct.unpack('>HH', data[off + 48:off + 52])
    pos = off + 52

    def words(count):
        nonlocal pos
        vals = struct.unpack('>%dH' % count, data[pos:pos + 2 * count])
        pos += 2 * count
        return list(vals)

    ins = words(i * n)
    clut = words(g * g * g * o)
    outs = words(o * m)
    return dict(i=i, o=o, g=g, n=n, m=m,
                ins=[ins[c * n:(c + 1) * n] for c in range(i)],
                clut=clut, outs=[outs[c * m:(c + 1) * m] for c in range(o)])


class Engine:
    def __init__(self, lut, data_type):
        self.lut = lut
        self.dt = data_type

    # Input stage ------------------------------------------------------------------------------------------
    def mapped(self, c, x):
        n = self.lut['n']
        if n <= 2:
            return x
        if x == 65535:
            return 65535
        step = 65535.0 / (n - 1)
        e = self.lut['ins'][c]
        cell = trunc(x / step)
        f = (x - step * cell) / step
        return trunc(e[cell] * (1 - f) + f * e[cell + 1] + 0.5) & 0xFFFF

    def cell_fraction(self, c, v):
        if self.dt == 0:
            x = 65535 if v == 255 else v * 256
        else:
            x = v
        m = self.mapped(c, x) & 0xFFFF
        cell = m >> 12
        node = trunc(cell * 4095.9375)
        return cell, (m - node) >> 6

    # Colour stage -----------------------------------------------------------------------------------------
    def native(self, a, b, c):
        g = self.lut['g']
        base = ((a * g + b) * g + c) * 3
        return tuple(self.lut['clut'][base:base + 3])

    def loaded_grid(self):
        """(points, step, positions, node function) of the grid as loaded, resampled to 33 if not native."""
        g = self.lut['g']
        spacing = 65535.0 / (g - 1)
        positions = [trunc(k * spacing) for k in range(g)]
        step = float(65536 // (g - 1))

        def node(a, b, c):
            if a >= g or b >= g or c >= g:
                return (0, 0, 0)  # outside the loaded grid: zero, reached only with weight 0
            return self.native(a, b, c)

        if g in (9, 17, 33):
            return g, step, positions, node
        stored = self.resampled(g, step, positions, node, 33)
        return stored

    def resampled(self, points, step, positions, node, m):
        d = 65535.0 / (m - 1)

        @functools.lru_cache(maxsize=None)
        def new_node(i, j, k):
            if i >= m or j >= m or k >= m:
                return (0, 0, 0)
            return tuple(v & 0xFFFF for v in
                         interpolate_at(points, step, positions, node, trunc(i * d), trunc(j * d), trunc(k * d)))

        new_step = float(65536 // (m - 1))
        return m, new_step, [trunc(k * new_step) for k in range(m)], new_node

    @functools.cached_property
    def rgb_node(self):
        points, step, positions, node = self.loaded_grid()
        _, _, _, node17 = self.resampled(points, step, positions, node, 17)

        @functools.lru_cache(maxsize=None)
        def rgb(a, b, c):
            L_, A_, B_ = node17(a, b, c)
            R, G, B = to_rgb(decode_l(L_), decode_ab(A_), decode_ab(B_))
            return (trunc(R) << 8) & 0xFFFF, (trunc(G) << 8) & 0xFFFF, (trunc(B) << 8) & 0xFFFF
        return rgb

    def coefficients(self, x, y, z, t, k):
        V = lambda a, b, c: self.rgb_node(x + a, y + b, z + c)[k]
        v000, v100, v010, v001 = V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)
        v110, v101, v011, v111 = V(1, 1, 0), V(1, 0, 1), V(0, 1, 1), V(1, 1, 1)
        table = [(v100 - v000, v110 - v100, v111 - v110), (v100 - v000, v111 - v101, v101 - v100),
                 (v101 - v001, v111 - v101, v001 - v000), (v110 - v010, v010 - v000, v111 - v110),
                 (v111 - v011, v010 - v000, v011 - v010), (v111 - v011, v011 - v001, v001 - v000)]
        kx, ky, kz = table[t]
        return v000, kx >> 6, ky >> 6, kz >> 6

    # Output stage -----------------------------------------------------------------------------------------
    def output(self, c, x):
        m = self.lut['m']
        if x == 65535:
            v = 65535
        else:
            if m <= 2:
                step1, step2 = 65535 / 4095, 15.0
                e = lambda k: 16 * k
            else:
                step1, step2 = 65535.0 / (m - 1), 65536.0 / m
                e = lambda k: self.lut['outs'][c][k]
            cell = trunc(x / step1)
            f = (x - step1 * cell) / step2
            v = trunc(e(cell) * (1 - f) + f * e(cell + 1) + 0.5)
        if self.dt == 0:
            return (v >> 8) & 0xFF
        return v & 0xFFFF

    def convert(self, pixel):
        (x, f0), (y, f1), (z, f2) = (self.cell_fraction(c, pixel[c]) for c in range(3))
        if f0 > f1:
            t = 0 if (f0 > f2 and f1 > f2) else 1 if f0 > f2 else 2
        else:
            t = 3 if (f1 > f2 and f0 > f2) else 4 if f1 > f2 else 5
        out = []
        for k in range(3):
            base, kx, ky, kz = self.coefficients(x, y, z, t, k)
            value = min(max(base + kx * f0 + ky * f1 + kz * f2, 0), 65535)
            out.append(self.output(k, value))
        return tuple(out)


def interpolate_at(points, step, positions, node, x, y, z):
    ix, iy, iz = trunc(x / step), trunc(y / step), trunc(z / step)
    fx = (x - positions[ix]) / step
    fy = (y - positions[iy]) / step
    fz = (z - positions[iz]) / step
    if fx > fy:
        if fx > fz:
            path = 'xyz' if fy > fz else 'xzy'
        else:
            path = 'zxy'
    else:
        if fy > fz:
            path = 'yxz' if fx > fz else 'yzx'
        else:
            path = 'zyx'
    frac = {'x': fx, 'y': fy, 'z': fz}
    at = {'x': ix, 'y': iy, 'z': iz}
    vertices = [node(ix, iy, iz)]
    for axis in path:
        at[axis] += 1
        vertices.append(node(at['x'], at['y'], at['z']))
    out = []
    for k in range(3):
        v = float(vertices[0][k])
        for s, axis in enumerate(path):
            v += (vertices[s + 1][k] - vertices[s][k]) * frac[axis]
        out.append(trunc(v))
    return out


def decode_l(v):
    return v * 0.0015259021896696422


def decode_ab(v):
    if v >= 0x8000:
        return (v - 0x8000) * 0.00390625
    return (0x8000 - v) * -0.00390625


def to_rgb(L, a, b):
    if L > 7.9996:
        fy = (L + 16) * 0.008620689655172414
        Y = fy * fy * fy
    else:
        Y = L * 0.0011070519207350825
        fy = Y * 7.787 + 0.137931
    fx = a * 0.002 + fy
    X = fx * fx * fx if fx > 0.2069 else (fx - 0.137931) * 0.1284191601386927
    fz = fy - b * 0.005
    Z = fz * fz * fz if fz > 0.2069 else (fz - 0.137931) * 0.1284191601386927
    X = X * 0.9643
    Z = Z * 0.8251
    R = (3.1336 * X - 1.6168 * Y - 0.4907 * Z) * 255 + 0.5
    G = (-0.9787 * X + 1.9161 * Y + 0.0335 * Z) * 255 + 0.5
    B = (0.0721 * X - 0.2291 * Y + 1.4054 * Z) * 255 + 0.5
    clamp = lambda v: max(min(v, 255), 0)
    return clamp(R), clamp(G), clamp(B)


def main():
    path, dt = sys.argv[1], int(sys.argv[2])
    engine = Engine(lut16(path), dt)
    for arg in sys.argv[3:]:
        pixel = tuple(int(v) for v in arg.split(','))
        print('{%s} -> {%s}' % (', '.join(map(str, pixel)), ', '.join(map(str, engine.convert(pixel)))))


if __name__ == '__main__':
    main()
