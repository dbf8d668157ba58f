"""fsspec's name for .Z files, so that fsspec.open(..., compression="infer")
and the tools built on it (Dask, pandas) read and write them."""


def _open(file, mode="rb", **kwargs):
    from ._streams import LZWFile

    return LZWFile(file, mode.replace("t", ""), **kwargs)


def register_fsspec() -> None:
    """Registers compression "Z" for files ending in .Z with fsspec; calling
    it again does nothing. Each process that opens files needs it: in a
    Dask cluster, run it on the workers too (client.run(register_fsspec))."""
    from fsspec import compression  # type: ignore

    if compression.compr.get("Z") is _open:
        return
    # fsspec looks suffixes up in lower case.
    compression.register_compression("Z", _open, "z", force=True)
