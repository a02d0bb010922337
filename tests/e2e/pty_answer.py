#!/usr/bin/env python3
# Runs a command on a new pseudo-terminal (its controlling terminal), types
# ANSWER once PROMPT has appeared, and copies everything the terminal showed
# to standard output. Exits with the command's status; 124 after 60 seconds.
#   pty_answer.py PROMPT ANSWER -- command args...
import os
import pty
import select
import sys
import time

prompt, answer = sys.argv[1].encode(), sys.argv[2].encode()
argv = sys.argv[sys.argv.index("--") + 1:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
seen, answered, deadline = b"", False, time.monotonic() + 60
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 1)
    if not ready:
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:  # the terminal's last user is gone
        break
    if not data:
        break
    seen += data
    if not answered and prompt in seen:
        os.write(fd, answer)
        answered = True
sys.stdout.write(seen.decode(errors="replace"))
sys.stdout.flush()
# The terminal closes when the command closes its descriptors, a moment
# before the command can be reaped: give it until the deadline to end.
done, status = os.waitpid(pid, os.WNOHANG)
while done == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
    done, status = os.waitpid(pid, os.WNOHANG)
if done == 0:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.exit(124)
sys.exit(os.waitstatus_to_exitcode(status))
