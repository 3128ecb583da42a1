"""A pickle-aware mutator: moves whole instructions as well as bytes.

Byte mutations of a pickle mostly break its length fields and frames, so half
of the time the input is cut at its instruction boundaries instead, and whole
instructions are dropped, repeated, swapped, moved or inserted (the stack and
memo instructions above all: those are where a handler meets a stack it did
not expect), or an integer argument is set to a boundary value. Frames are
dropped first, since moved instructions would leave them wrong.
"""
import pickletools
import random
import struct

import atheris

# Instructions that move the stack, the mark and the memo, with their arguments.
SPLICE = [
    b"(", b"0", b"1", b"2", b")", b"]", b"}", b"\x85", b"\x86", b"\x87", b"t", b"l", b"d",
    b"R", b"b", b"\x81", b"\x92", b"s", b"u", b"a", b"e", b"\x90", b"\x8f", b"\x91", b"\x94",
    b"h\x00", b"h\x01", b"j\x00\x00\x00\x00", b"q\x00", b"N", b"\x88", b"\x89", b"K\x00",
    b"J\xff\xff\xff\xff", b"\x8a\x01\xff", b"\x8c\x00", b"C\x00", b"G" + bytes(8), b".",
]

BOUNDARY = [0, 1, 2, 7, 8, 255, 256, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 2**62, 2**63 - 1]

# Opcodes whose argument is a fixed-width unsigned integer: (width, format).
UINT_ARGS = {
    "K": (1, "<B"), "M": (2, "<H"), "J": (4, "<i"), "h": (1, "<B"), "j": (4, "<I"),
    "q": (1, "<B"), "r": (4, "<I"),
    # Declared lengths, followed by that many bytes.
    "C": (1, "<B"), "B": (4, "<I"), "\x8e": (8, "<Q"), "\x96": (8, "<Q"),
    "\x8c": (1, "<B"), "X": (4, "<I"), "\x8d": (8, "<Q"), "U": (1, "<B"), "T": (4, "<I"),
}


def instructions(data):
    """The pickle's instructions as byte strings, without frames; None when it does not parse."""
    try:
        ops = list(pickletools.genops(data))
    except Exception:
        return None
    pieces = []
    for i, (op, _arg, pos) in enumerate(ops):
        end = ops[i + 1][2] if i + 1 < len(ops) else len(data)
        if op.name != "FRAME":
            pieces.append(data[pos:end])
    return pieces


def _set_int(piece, rnd):
    code = chr(piece[0])
    if code not in UINT_ARGS:
        return piece
    width, fmt = UINT_ARGS[code]
    value = rnd.choice(BOUNDARY) & ((1 << (8 * width)) - 1)
    if fmt[1] in "bhiq" and value >= 1 << (8 * width - 1):
        value -= 1 << (8 * width)
    return piece[:1] + struct.pack(fmt, value) + piece[1 + width :]


def mutate_pickle(data, max_size, seed):
    rnd = random.Random(seed)
    pieces = instructions(data) if rnd.random() < 0.5 else None
    if not pieces:
        return atheris.Mutate(data, max_size)
    for _ in range(rnd.randint(1, 3)):
        i = rnd.randrange(len(pieces))
        action = rnd.randrange(6)
        if action == 0 and len(pieces) > 1:
            del pieces[i]
        elif action == 1:
            pieces.insert(i, pieces[i])
        elif action == 2:
            j = rnd.randrange(len(pieces))
            pieces[i], pieces[j] = pieces[j], pieces[i]
        elif action == 3:
            pieces.insert(rnd.randrange(len(pieces) + 1), pieces.pop(i))
        elif action == 4:
            pieces.insert(i, rnd.choice(SPLICE))
        else:
            pieces[i] = _set_int(pieces[i], rnd)
    out = b"".join(pieces)
    return out[:max_size]
