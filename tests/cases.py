"""Calls that compress() must refuse: (args, kwargs, exception), with ids."""

BAD_CALLS = [
    (("ababab",), {}, TypeError),
    ((97,), {}, TypeError),
    ((None,), {}, TypeError),
    ((), {}, TypeError),
    ((b"ab", b"cd"), {}, TypeError),
    ((), {"data": b"ab"}, TypeError),
    ((b"ab",), {"data": b"cd"}, TypeError),
    ((memoryview(b"abcdef")[::2],), {}, BufferError),
]
BAD_CALL_IDS = ["str", "int", "None", "no-argument", "two-arguments", "keyword",
                "extra-keyword", "strided-view"]
