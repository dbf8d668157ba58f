"""python -m lzwpack: the lzwpack command."""

from ._cli import command

if __name__ == "__main__":
    command()
