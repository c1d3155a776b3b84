#!/usr/bin/env python3
"""on_terminal.py [--shell] TEXT SECONDS COMMAND: runs COMMAND on a terminal of its own, as a user does, and
closes that terminal once TEXT was printed on it.

The terminal is a pseudo-terminal in a session of its own. Without --shell COMMAND is the session's first
process (as with ssh -t HOST COMMAND, or script -c COMMAND); with --shell an interactive bash is, and COMMAND
is typed into it (a terminal window, or ssh to a login shell). Closing the master side is the terminal going
away: the kernel hangs the terminal up. Prints what the terminal showed; status 1, naming the step, when TEXT
did not come within SECONDS (the command is then left to its hang-up all the same).
"""
import os
import pty
import select
import sys
import time


def main():
    args = sys.argv[1:]
    shell = bool(args) and args[0] == "--shell"
    if shell:
        args = args[1:]
    if len(args) != 3:
        sys.stderr.write("usage: on_terminal.py [--shell] TEXT SECONDS COMMAND\n")
        return 2
    text, limit, command = args[0].encode(), float(args[1]), args[2]
    pid, master = pty.fork()
    if pid == 0:
        if shell:
            os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
        os.execvp("bash", ["bash", "-c", "exec " + command])
    if shell:
        os.write(master, command.encode() + b"\n")
    seen = b""
    end = time.monotonic() + limit
    found = False
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if text in seen:
            found = True
            break
    sys.stdout.write(seen.decode(errors="replace"))
    os.close(master)  # the terminal goes away
    if not found:
        sys.stdout.write("\non_terminal.py: no %r on the terminal within %g s\n" % (text.decode(), limit))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
