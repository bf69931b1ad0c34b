# The venv set-up script and the way the app starts the engine.
import os
import shutil
import subprocess
import unittest

from helpers import ROOT, assert_protocol, run_engine, temp_dir


class VenvTest(unittest.TestCase):
    def test_make_venv_makes_a_working_venv_once(self):
        root = temp_dir(self)
        os.makedirs(os.path.join(root, "tools"))
        shutil.copy(os.path.join(ROOT, "tools", "make_venv.sh"), os.path.join(root, "tools"))
        script = os.path.join(root, "tools", "make_venv.sh")
        subprocess.run(["bash", script], check=True, timeout=120)
        python = os.path.join(root, "engine", ".venv", "bin", "python")
        out = subprocess.run([python, "-c", "import numpy, PIL, sys; print(sys.prefix)"],
                             check=True, capture_output=True, timeout=60).stdout.decode()
        self.assertEqual(out.strip(), os.path.join(root, "engine", ".venv"))
        stamp = os.stat(python).st_mtime_ns
        subprocess.run(["bash", script], check=True, timeout=120)  # a warm run changes nothing
        self.assertEqual(os.stat(python).st_mtime_ns, stamp)

    def test_engine_runs_without_its_folder_on_the_path(self):
        # PYTHONSAFEPATH keeps the script's folder off sys.path.
        run = run_engine("paint", "a", "b", env={"PYTHONSAFEPATH": "1"})
        assert_protocol(self, run)
        self.assertEqual(run.error, "The engine does not know the job paint.")


if __name__ == "__main__":
    unittest.main()
