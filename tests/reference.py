"""A plain-Python LZW segmentation, written independently of the module.

The dictionary starts with every single byte; a phrase is emitted whenever the
next byte would leave the dictionary, and that extension becomes a new entry.
"""


def lzw_phrases(data):
    data = bytes(data)
    known = {bytes([value]) for value in range(256)}
    phrases = []
    current = b""
    for value in data:
        extended = current + bytes([value])
        if extended in known:
            current = extended
        else:
            known.add(extended)
            phrases.append(tuple(current))
            current = bytes([value])
    if current:
        phrases.append(tuple(current))
    return phrases


def random_bytes(size, seed):
    """Deterministic random bytes (random.randbytes needs Python 3.9)."""
    import random

    return random.Random(seed).getrandbits(8 * size).to_bytes(size, "little") if size else b""
