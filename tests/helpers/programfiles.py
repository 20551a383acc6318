"""Programs and scripts a test puts in place and then starts, or lets a program under test
start (a copy of the delivery agent beside its stand-in reply program, a hook script).

A child forked by one thread of a test holds a copy of every descriptor of the process until
it execs. Had another thread a program file open for writing at that moment, the kernel
refuses to run that file ("Text file busy") until the child has exec'd, which on a loaded
machine can take long. So a program file is written only while no process start of the
process is under way, and no start begins while one is written (subprocess, os.fork, pty.fork,
multiprocessing): no child ever holds a program file open for writing. Starts still run side
by side. A file is written beside its place and renamed into it, so whoever runs it meanwhile
finds the old file or the whole new one.

    copy_program(source, folder_or_path)   a copy of a program, with its mode
    write_program(path, text, mode=0o700)  a script

Importing this module (testworld does) puts every process start of the process at the gate.
"""
import contextlib
import os
import shutil
import subprocess
import tempfile
import threading


class _Gate:
    """Process starts pass side by side; a program file is written only while none passes.
    A start within a start passes too (a start with a preexec_fn runs the fork hooks below
    inside Popen's own)."""

    def __init__(self):
        self._changed = threading.Condition(threading.Lock())
        self._starting = 0
        self._writing = False

    def enter_start(self):
        with self._changed:
            while self._writing:
                self._changed.wait()
            self._starting += 1

    def leave_start(self):
        with self._changed:
            self._starting -= 1
            self._changed.notify_all()

    @contextlib.contextmanager
    def start(self):
        self.enter_start()
        try:
            yield
        finally:
            self.leave_start()

    @contextlib.contextmanager
    def write(self):
        with self._changed:
            while self._writing or self._starting:
                self._changed.wait()
            self._writing = True
        try:
            yield
        finally:
            with self._changed:
                self._writing = False
                self._changed.notify_all()


_gate = _Gate()


def copy_program(source, target):
    """Copies the program source to target (a folder or the new file's path); returns the path."""
    if os.path.isdir(target):
        target = os.path.join(target, os.path.basename(source))
    return _put(target, lambda temp: shutil.copy2(source, temp))


def write_program(path, text, mode=0o700):
    """Writes a script (str or bytes) to path with mode; returns the path."""
    def fill(temp):
        with open(temp, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(temp, mode)
    return _put(path, fill)


def _put(path, fill):
    folder, name = os.path.split(os.path.abspath(path))
    with _gate.write():
        fd, temp = tempfile.mkstemp(dir=folder, prefix="." + name + ".", suffix=".part")
        os.close(fd)
        try:
            fill(temp)
            os.rename(temp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            raise
    return path


def _started_at_the_gate(execute_child):
    # Popen returns from _execute_child once the child has exec'd (or failed to).
    def start(self, *args, **kwargs):
        with _gate.start():
            return execute_child(self, *args, **kwargs)
    start.at_the_gate = True
    return start


def _new_gate_in_child():
    # The child has only the forking thread; the gate may have been held by another.
    global _gate
    _gate = _Gate()


if not getattr(subprocess.Popen._execute_child, "at_the_gate", False):
    subprocess.Popen._execute_child = _started_at_the_gate(subprocess.Popen._execute_child)
    # A forked child that runs on without exec (multiprocessing) must not take one along either.
    os.register_at_fork(before=lambda: _gate.enter_start(), after_in_parent=lambda: _gate.leave_start(),
                        after_in_child=_new_gate_in_child)
