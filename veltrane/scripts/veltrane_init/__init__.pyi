"""Type stub of the compiled module ``veltrane.scripts.veltrane_init``: its public names and signatures."""

from typing import Any
from typing import Callable
from typing import Optional

def main(argv: Optional[list] = None, stdin: Any = None, ask: Callable[..., Any] = ..., ask_secret: Callable[..., Any] = ...) -> int: ...  # Any: stdin (no annotation, documented type or usual type)
