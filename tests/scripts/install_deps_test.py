#!/usr/bin/env python3
"""scripts/install-deps installs what building and running the program need, and the test
desktops and tools only with --tests.

Runs the real script with its real package lists, with stand-ins on PATH: dpkg-query answers from
a list of installed packages, and the root step (scripts/as-root) writes down the command it was
asked to run instead of running it."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts')

FAKE_DPKG_QUERY = r'''#!/usr/bin/env bash
# dpkg-query -W -f=FORMAT NAME...: a line for each installed package named.
shift 2
for name in "$@"; do
  grep -qxF "$name" "$INSTALLED" && echo "$name install ok installed"
done
exit 0
'''

FAKE_AS_ROOT = r'''#!/usr/bin/env bash
echo "$*" >>"$AS_ROOT_CALLS"
'''


def package_list(name):
    """The packages a list names, in its order (comments and blank lines left out)."""
    with open(os.path.join(SCRIPTS, name)) as f:
        lines = [line.strip() for line in f]
    return [line for line in lines if line and not line.startswith('#')]


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='pimvorra-install-deps.')
        scripts = os.path.join(self.top, 'scripts')
        os.makedirs(scripts)
        for name in ('install-deps', 'packages.txt', 'packages-tests.txt'):
            shutil.copy(os.path.join(SCRIPTS, name), scripts)
        bin_dir = os.path.join(self.top, 'bin')
        os.makedirs(bin_dir)
        for path, text in ((os.path.join(bin_dir, 'dpkg-query'), FAKE_DPKG_QUERY),
                           (os.path.join(scripts, 'as-root'), FAKE_AS_ROOT)):
            with open(path, 'w') as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.installed = os.path.join(self.top, 'installed')
        self.calls = os.path.join(self.top, 'calls')
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'],
                        INSTALLED=self.installed, AS_ROOT_CALLS=self.calls)

    def tearDown(self):
        shutil.rmtree(self.top)

    def run_script(self, args, installed):
        """Runs install-deps with `installed` present; its exit code and the packages it had
        apt-get install (None when it asked for no installation)."""
        with open(self.installed, 'w') as f:
            f.write(''.join(name + '\n' for name in installed))
        if os.path.exists(self.calls):
            os.remove(self.calls)
        rc = subprocess.run([os.path.join(self.top, 'scripts', 'install-deps')] + args,
                            env=self.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
        if not os.path.exists(self.calls):
            return rc, None
        with open(self.calls) as f:
            installs = [line.split() for line in f if ' install ' in line]
        self.assertEqual(len(installs), 1, 'one apt-get install')
        words = installs[0]
        return rc, set(words[words.index('--no-install-recommends') + 1:])

    def test_each_command_installs_its_own_lists(self):
        program = set(package_list('packages.txt'))
        tests = set(package_list('packages-tests.txt'))
        some_of_each = {sorted(program)[0], sorted(tests)[0]}
        cases = [
            ('the program on a new machine', [], [], program),
            ('the program with everything there', [], program | tests, None),
            ('the program with the tests there', [], tests, program),
            ('the tests on a new machine', ['--tests'], [], program | tests),
            ('the tests with the program there', ['--tests'], program, tests),
            ('the tests with some of each there', ['--tests'], some_of_each,
             (program | tests) - some_of_each),
            ('the tests with everything there', ['--tests'], program | tests, None),
        ]
        for name, args, installed, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_script(args, sorted(installed)), (0, expected))
        # A user who runs the program gets no test desktop, test server or test library.
        self.assertEqual(program & {'xvfb', 'openbox', 'kwin-x11', 'plasma-workspace', 'sway',
                                    'gnome-shell', 'marco', 'xdg-desktop-portal-wlr',
                                    'libgtest-dev', 'clang-tidy-14', 'gdb'}, set())

    def test_an_unknown_argument_installs_nothing(self):
        rc, installed = self.run_script(['--test'], [])
        self.assertEqual(rc, 2)
        self.assertIsNone(installed)

    def test_the_lists_name_each_package_once(self):
        program = package_list('packages.txt')
        tests = package_list('packages-tests.txt')
        for name, names in (('packages.txt', program), ('packages-tests.txt', tests)):
            with self.subTest(name):
                self.assertEqual(sorted({n for n in names if names.count(n) > 1}), [])
        self.assertEqual(sorted(set(program) & set(tests)), [])


if __name__ == '__main__':
    unittest.main(verbosity=2)
