# Debian's command-line tools (dcraw_emu, heif-convert, exiftool) as the engine runs them on the
# user's files.
import subprocess

from engine_error import EngineError


def tool_path(path):
    """A path as a tool's argument: never one that reads as an option."""
    return "./" + path if path.startswith("-") else path


def run_tool(args, what):
    """Runs a tool with its output kept; `what` is the sentence when the tool is not installed."""
    try:
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True)
    except FileNotFoundError:
        raise EngineError(what)
