#!/usr/bin/env python3
"""on_terminal.py [--shell] [--send KEYS [--until END]] TEXT SECONDS COMMAND: runs COMMAND on a terminal of its
own, as a user does, and closes that terminal once TEXT was printed on it.

The terminal is a pseudo-terminal in a session of its own. Without --shell COMMAND is the session's first
process (as with ssh -t HOST COMMAND, or script -c COMMAND); with --shell an interactive bash is, and COMMAND
is typed into it (a terminal window, or ssh to a login shell). With --send, once TEXT was printed, KEYS are
typed (Python escapes: \\x03 is Ctrl-C, \\x1c Ctrl-\\, \\r Enter), and the terminal stays until END was printed
after them, or, without --until, until the terminal's last program has closed it; both within SECONDS more.
Closing the master side is the terminal going away: the kernel hangs the terminal up. Prints what the
terminal showed; status 1, naming the step, when TEXT or END did not come within SECONDS (the command is then
left to its hang-up all the same).
"""
import os
import pty
import select
import sys
import time


def read_until(master, seen, text, limit):
    """Reads into seen until text is in it past its start (None: until the terminal is closed); True when
    that came within limit seconds."""
    start = len(seen)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every program on the terminal has closed it
            return text is None
        if not chunk:
            return text is None
        seen += chunk
        if text is not None and text in seen[start:]:
            return True
    return False


def main():
    args = sys.argv[1:]
    shell = bool(args) and args[0] == "--shell"
    if shell:
        args = args[1:]
    keys = end_text = None
    if len(args) > 1 and args[0] == "--send":
        keys = args[1].encode().decode("unicode_escape").encode("latin-1")
        args = args[2:]
        if len(args) > 1 and args[0] == "--until":
            end_text = args[1].encode()
            args = args[2:]
    if len(args) != 3:
        sys.stderr.write("usage: on_terminal.py [--shell] [--send KEYS [--until END]] TEXT SECONDS COMMAND\n")
        return 2
    text, limit, command = args[0].encode(), float(args[1]), args[2]
    pid, master = pty.fork()
    if pid == 0:
        if shell:
            os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
        os.execvp("bash", ["bash", "-c", "exec " + command])
    if shell:
        os.write(master, command.encode() + b"\n")
    seen = bytearray()
    status = 0
    if not read_until(master, seen, text, limit):
        seen += b"\non_terminal.py: no %r on the terminal within %g s\n" % (text, limit)
        status = 1
    elif keys is not None:
        os.write(master, keys)
        if not read_until(master, seen, end_text, limit):
            seen += b"\non_terminal.py: %s within %g s of the keys\n" % (
                b"no %r" % end_text if end_text else b"the terminal was not closed by its programs", limit)
            status = 1
    sys.stdout.write(seen.decode(errors="replace"))
    os.close(master)  # the terminal goes away
    return status


if __name__ == "__main__":
    sys.exit(main())
