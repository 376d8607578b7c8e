#!/usr/bin/env python3
"""Writes the card fuzz target's seed inputs into tests/fuzz_corpus/card/.

Each seed is what a driver does with the card: open it, fill DRAM, start
voices, record, move DRAM by DMA, run the timers, take the interrupts, with
clock steps between. The encoding is card_fuzz.cpp's: a setup byte pair, then
operations, each an opcode and its operands (little endian).
"""
import os
import struct
import sys

CARD_PORTS = [0x000, 0x006, 0x008, 0x009, 0x00B, 0x102, 0x103, 0x104, 0x105, 0x107]
REGISTERS = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
             0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4C, 0x80, 0x81, 0x82, 0x83, 0x84,
             0x85, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F]
DMA_CODE = {1: 1, 3: 2, 5: 3, 6: 4, 7: 5, 2: 6}
IRQ11 = 5


class Seed:
    def __init__(self, setup=0x00, seed=0x00):
        self.b = bytearray([setup, seed])

    def op(self, code, fmt="", *args):
        self.b += bytes([code]) + struct.pack("<" + fmt, *args)
        return self

    def port_read(self, off): return self.op(1, "B", CARD_PORTS.index(off))
    def reg(self, r, v): return self.op(2, "BH", REGISTERS.index(r), v)
    def reg_read(self, r, wide=1): return self.op(3, "BB", REGISTERS.index(r), wide)
    def voice(self, v, control, freq, start, end, pos, level=4095, pan=7):
        return self.op(4, "BBHIIIHB", v, control, freq, start << 9, end << 9, pos << 9, level << 4, pan)
    def dma(self, ch, mode, phys, cycles): return self.op(5, "BBIH", ch, mode, phys, cycles - 1)
    def dma_read(self, idx): return self.op(7, "B", idx)
    def short(self, cycles, extra=0): return self.op(8, "BB", cycles, extra)
    def long(self, cycles): return self.op(11, "H", cycles)
    def cpu(self, phys, data): return self.op(12, "IB", phys, len(data) - 1)._raw(data)
    def fill(self, a, quads, first, slope): return self.op(13, "IBBB", a, quads, first, slope)
    def open(self, play=1, rec=5, irq=IRQ11, mix=0x01, reset=0x07):
        return self.op(14, "BBBB", DMA_CODE[play] | (DMA_CODE[rec] << 3), irq, mix, reset)
    def timer(self, which, preload, control): return self.op(15, "BBB", which, preload, control)
    def sample(self, rate, control): return self.op(16, "BB", rate, control)
    def dram_dma(self, start, control): return self.op(17, "HB", start, control)
    def handler(self, clear_timers=1): return self.op(18, "B", clear_timers)
    def voices(self, n): return self.op(19, "B", n - 1)

    def _raw(self, data):
        self.b += bytes(data)
        return self

    def steps(self, n, cycles, read_every=0):
        for i in range(n):
            self.short(cycles, i & 7)
            if read_every and i % read_every == 0:
                self.handler()
        return self


def seeds():
    out = {}
    # Voices of every kind: steady ones mixed together, backwards, bouncing,
    # 16-bit, fast, and one running off the end of a small DRAM.
    s = Seed(setup=0x40 | 0x10, seed=7).open(mix=0x00).voices(14)
    s.fill(0, 255, 3, 17).fill(0x3F000, 255, 0, 5)
    for v, freq in enumerate([1024, 512, 1536, 2048, 896]):
        s.voice(v, 0x08, freq, 16, 900 + 10 * v, 20 + v, pan=v)
    s.voice(5, 0x48, 1024, 100, 800, 700)
    s.voice(6, 0x18, 1000, 100, 300, 120)
    s.voice(7, 0x0C, 1024, 0, 400, 0)
    s.voice(8, 0x08, 5000, 0, 1000, 10)
    s.voice(9, 0x00, 1024, 0, 0x3FFF8, 0x3FF00)
    s.voice(10, 0x08, 1024, 0x3FF00, 0x3FFF0, 0x3FF10)
    for i in range(40):
        s.short(200, i & 7).reg_read(0x8A).reg_read(0x8B)
    s.long(4000).voices(32).steps(20, 250)
    out["voices"] = s
    # Recording on a 16-bit channel, auto-initialised, its terminal counts taken.
    s = Seed(setup=0x40, seed=3).open(play=1, rec=5, mix=0x00).dma(5, 0x54, 0x10000, 700)
    s.sample(54, 0x27).steps(120, 250, read_every=9).sample(30, 0x21).steps(60, 255, read_every=5)
    out["record"] = s
    # DRAM uploaded from PC memory and read back, with the terminal count IRQ.
    s = Seed(setup=0x20).open(play=1, rec=5).cpu(0x20000, list(range(16)))
    s.dma(1, 0x48, 0x20000, 2048).dram_dma(0x0100, 0x21).steps(30, 200, read_every=4)
    s.dma(1, 0x44, 0x30000, 512).dram_dma(0x0100, 0x23).steps(30, 100, read_every=3)
    s.dma(6, 0x48, 0x40000, 300).open(play=6, rec=5).dram_dma(0x0200, 0x25).steps(20, 200, read_every=2)
    out["dram_dma"] = s
    # Both timers, their preloads changed while they run.
    s = Seed().open().timer(0, 0xF0, 0x04).timer(1, 0x80, 0x0C).steps(80, 100, read_every=3)
    s.timer(0, 0x10, 0x0C).long(2000).handler().timer(1, 0xFF, 0x08).steps(40, 60, read_every=2)
    out["timers"] = s
    # Everything at once: recording into the memory a DRAM upload reads, on
    # one shared channel, with voices playing what the upload writes.
    s = Seed(setup=0x40 | 0x30, seed=9).open(play=1, rec=1, mix=0x04)
    s.op(0, "BB", 4, 0x41)  # 0x00B: playback on channel 1, bit 6: recording shares it
    s.fill(0, 100, 0, 3).voice(0, 0x08, 1024, 0, 1000, 0).voice(1, 0x08, 512, 200, 1200, 300)
    s.dma(3, 0x54, 0x50000, 1000).sample(20, 0x21)
    s.dma(1, 0x58, 0x50000, 1000).dram_dma(0x0000, 0x21).steps(100, 180, read_every=7)
    s.dma(1, 0x44, 0x50000, 800).dram_dma(0x0000, 0x23).sample(20, 0x21).steps(60, 120, read_every=5)
    out["together"] = s
    # Samples no converter takes (the wild streams), coupled, on the line in and
    # the mic at once: recorded, heard dry, with voices playing what is recorded.
    s = Seed(setup=0x40 | 0x10, seed=0x03).open(play=1, rec=5, mix=0x04).dma(5, 0x54, 0x10000, 700)
    s.voice(0, 0x08, 1024, 0, 600, 0).voice(1, 0x08, 512, 100, 700, 200)
    s.sample(54, 0x27).steps(100, 250, read_every=7).long(3000).steps(40, 255, read_every=3)
    out["hostile_samples"] = s
    return out


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fuzz_corpus", "card")
    root = sys.argv[1] if len(sys.argv) > 1 else root
    os.makedirs(root, exist_ok=True)
    for name, s in seeds().items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(s.b)


if __name__ == "__main__":
    main()
