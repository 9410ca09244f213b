#!/usr/bin/env python3
"""Runs `vurodoze-keys lock` on a terminal of its own, as a person would:
python3 terminal_lock.py PROGRAM PASSWORD TYPE_BACK

Answers the password prompt, reads the recovery code the program shows, and
types it back (TYPE_BACK "right"), or types a wrong code three times
("wrong"). Prints everything the terminal showed, then the code seen on a
line of its own ("code: ..."), and exits with the program's status, or 77
where no pseudo-terminal can be had."""
import os
import pty
import re
import select
import sys

program, password, type_back = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    pid, fd = pty.fork()
except OSError as error:
    # No pseudo-terminals here: the caller skips.
    sys.stderr.write("no pseudo-terminal: %s\n" % error)
    sys.exit(77)
if pid == 0:
    os.execv(program, [program, "lock"])

shown = b""


def read_until(pattern, timeout=30):
    global shown
    while not re.search(pattern, shown):
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            raise SystemExit("timed out waiting for %r; shown: %r" % (pattern, shown))
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            raise SystemExit("the terminal closed; shown: %r" % shown)
        shown += chunk


read_until(rb"Login password: ")
os.write(fd, password.encode() + b"\n")
read_until(rb"Type the recovery code back: ")
code = re.search(rb"[A-Z2-7]{5}(?:-[A-Z2-7]{5}){5}", shown).group(0).decode()
if type_back == "right":
    os.write(fd, code.encode() + b"\n")
else:
    for _ in range(3):
        os.write(fd, b"AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA\n")
        try:
            read_until(rb"(Type the recovery code back: |not typed back)", 10)
        except SystemExit:
            break
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.write(shown.decode(errors="replace"))
sys.stdout.write("\ncode: %s\n" % code)
sys.exit(os.waitstatus_to_exitcode(status))
