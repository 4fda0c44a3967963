"""Type stub of the compiled module ``veltrane.scripts.veltrane_init``: its public names and signatures."""

from typing import Any

def main(argv: Any = None, stdin: Any = None, ask: Any = ..., ask_secret: Any = ...) -> Any: ...  # Any: argv, stdin, ask, ask_secret (no annotation, documented type or usual type)
