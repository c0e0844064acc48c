"""FlowLM generation noise written from its description: MT19937 (standard 32-bit seeding and tempering),
uniforms u = 2 ((t >> 8) 2^-24) - 1 rounded to float32, the polar method in double precision (an
exponent-scaled form when s <= 1e-4), the second variate of each pair first, the kept one dropped at the
end of a step, values scaled by sqrt(temperature), rounded to float32, and redrawn outside the clamp."""
import math
import struct


class MT19937:
    def __init__(self, seed):
        self.mt = [0] * 624
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            prev = self.mt[i - 1]
            self.mt[i] = (1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF
        self.index = 624

    def _twist(self):
        for i in range(624):
            y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
            v = self.mt[(i + 397) % 624] ^ (y >> 1)
            if y & 1:
                v ^= 0x9908B0DF
            self.mt[i] = v
        self.index = 0

    def next_u32(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class FlowNoise:
    def __init__(self, seed):
        self.rng = MT19937(seed)

    def uniform(self):
        t = self.rng.next_u32()
        # (t >> 8) * 2^-24 is exact in float32; 2x - 1 is exact as well for these values.
        return f32(2.0 * f32((t >> 8) * 2.0 ** -24) - 1.0)

    def pair(self):
        while True:
            u1, u2 = self.uniform(), self.uniform()
            s = u1 * u1 + u2 * u2
            if u1 != 0.0 and u2 != 0.0 and s < 1.0:
                break
        if s > 1e-4:
            f = math.sqrt(-2.0 * math.log(s) / s)
            return u2 * f, u1 * f
        e = math.frexp(max(abs(u1), abs(u2)))[1] - 1  # ilogb
        v1, v2 = math.ldexp(u1, -e), math.ldexp(u2, -e)
        scaled = v1 * v1 + v2 * v2
        f = math.sqrt(-2.0 * (e * math.log(4.0) + math.log(scaled)) / scaled)
        return v2 * f, v1 * f

    def step(self, count, temperature, clamp):
        deviation = math.sqrt(f32(temperature))
        values, kept = [], None
        while len(values) < count:
            if kept is not None:
                normal, kept = kept, None
            else:
                normal, kept = self.pair()
            value = f32(normal * deviation)
            if clamp > 0 and (value < -f32(clamp) or value > f32(clamp)):
                continue
            values.append(value)
        return values


if __name__ == "__main__":
    noise = FlowNoise(1234)
    for _ in range(2):
        print(" ".join(repr(v) for v in noise.step(5, 0.7, 1.0)))
