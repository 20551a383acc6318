"""Programs that a test copies or writes and then starts while other threads of the test start
programs too, as worlds built side by side do: none is refused as busy ("Text file busy")."""

import os
import subprocess
import tempfile
import threading
import unittest

import suite
from programfiles import copy_program, write_program

THREADS = 8
ROUNDS = 25


class ProgramFiles(unittest.TestCase):
    def test_threads_that_put_programs_in_place_and_start_them_at_once(self):
        # A child forked by one thread while another writes its program would hold that
        # file open for writing until it execs, and the program could not be started.
        failures = []

        def work(folder):
            try:
                for n in range(ROUNDS):
                    program = copy_program(os.path.join(suite.BIN, "test_no_program"), os.path.join(folder, "p%d" % n))
                    script = write_program(os.path.join(folder, "s%d" % n), "#!/bin/sh\nexit 3\n")
                    codes = [subprocess.run([path], capture_output=True).returncode for path in (program, script)]
                    if codes != [255, 3]:
                        failures.append(codes)
            except Exception as e:  # reported below, with the others
                failures.append(e)

        with tempfile.TemporaryDirectory() as top:
            folders = [os.path.join(top, str(i)) for i in range(THREADS)]
            threads = [threading.Thread(target=work, args=(f,)) for f in folders]
            for folder, thread in zip(folders, threads):
                os.mkdir(folder)
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(failures, [])
            # Nothing is left beside the programs.
            self.assertEqual(sorted(n for f in folders for n in os.listdir(f) if n.startswith(".")), [])


if __name__ == "__main__":
    unittest.main()
