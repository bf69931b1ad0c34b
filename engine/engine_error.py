# The engine's failure for the user: one sentence, printed as the run's ERROR line. A module of
# its own so that every other module can raise it without importing one that imports it back.


class EngineError(Exception):
    """A failure whose text is one sentence for the user."""


# A photo file that a decoder or tool could not make sense of.
DAMAGED = "The photo could not be read; the file may be damaged."
