#!/usr/bin/env python3
"""scripts/build-page runs npm ci and the page build only when their inputs changed.

Runs the real script against a small page folder, with a stand-in npm on PATH that writes down
each call (and, for the build, makes dist/index.html or fails on request)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'build-page')

FAKE_NPM = r'''#!/usr/bin/env bash
case "$1" in
  ci) echo ci >>"$NPM_CALLS"; rm -rf node_modules && mkdir -p node_modules/pkg ;;
  run) echo "run $2" >>"$NPM_CALLS"; [[ -f fail-build ]] && exit 1
       mkdir -p dist && echo page >dist/index.html ;;
esac
'''


class BuildPage(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='pimvorra-build-page.')
        os.makedirs(os.path.join(self.top, 'scripts'))
        shutil.copy(SCRIPT, os.path.join(self.top, 'scripts', 'build-page'))
        self.ui = os.path.join(self.top, 'ui')
        os.makedirs(os.path.join(self.ui, 'src'))
        self.write('package-lock.json', '{"lock": 1}')
        self.write('src/main.ts', 'export const a = 1;')
        bin_dir = os.path.join(self.top, 'bin')
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, 'npm'), 'w') as f:
            f.write(FAKE_NPM)
        os.chmod(os.path.join(bin_dir, 'npm'), 0o755)
        self.calls = os.path.join(self.top, 'calls')
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'],
                        NPM_CALLS=self.calls)

    def tearDown(self):
        shutil.rmtree(self.top)

    def write(self, name, text):
        with open(os.path.join(self.ui, name), 'w') as f:
            f.write(text)

    def run_script(self):
        """Runs build-page once; returns its exit code and the npm calls it made."""
        if os.path.exists(self.calls):
            os.remove(self.calls)
        rc = subprocess.run([os.path.join(self.top, 'scripts', 'build-page')], env=self.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if not os.path.exists(self.calls):
            return rc, []
        with open(self.calls) as f:
            return rc, f.read().splitlines()

    def test_each_change_redoes_only_what_depends_on_it(self):
        both = ['ci', 'run build']
        steps = [
            ('first run', lambda: None, both),
            ('nothing changed', lambda: None, []),
            ('a source changed', lambda: self.write('src/main.ts', 'export const a = 2;'),
             ['run build']),
            ('a source added', lambda: self.write('src/extra.ts', 'export {};'), ['run build']),
            ('a source removed', lambda: os.remove(os.path.join(self.ui, 'src/extra.ts')),
             ['run build']),
            ('the lock changed', lambda: self.write('package-lock.json', '{"lock": 2}'), both),
            ('node_modules deleted', lambda: shutil.rmtree(os.path.join(self.ui, 'node_modules')),
             both),
            ('dist deleted', lambda: shutil.rmtree(os.path.join(self.ui, 'dist')), ['run build']),
            ('dist written by hand', lambda: self.write('dist/other.js', ''), []),
            ('nothing changed again', lambda: None, []),
        ]
        for name, change, expected in steps:
            with self.subTest(name):
                change()
                rc, calls = self.run_script()
                self.assertEqual(rc, 0)
                self.assertEqual(calls, expected)

    def test_a_failed_step_is_done_again_next_time(self):
        self.run_script()
        self.write('src/main.ts', 'broken')
        self.write('fail-build', '')
        rc, calls = self.run_script()
        self.assertNotEqual(rc, 0)
        self.assertEqual(calls, ['run build'])
        os.remove(os.path.join(self.ui, 'fail-build'))
        self.assertEqual(self.run_script(), (0, ['run build']))
        self.assertEqual(self.run_script(), (0, []))


if __name__ == '__main__':
    unittest.main(verbosity=2)
