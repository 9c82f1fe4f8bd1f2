#!/usr/bin/env python3
"""The desktop entry: `cmake --install` puts the program, its entry and its icons under the
prefix, and scripts/install-desktop-entry (run by scripts/run) writes the user's own for a built
program; both entries name the program so that the desktop runs exactly that file, with an action
that runs it with --toggle. The desktop's own reader (gio launch) runs each entry's command.

    desktop_entry_test.py BUILD_DIR   (a build with the program and its icons made)
"""
import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
BUILD = None
SIZES = (32, 128, 256)

# Stands in for the program: writes down the arguments it was started with.
RECORDER = '#!/bin/sh\nprintf "%s\\n" "$0" "$@" >"$RECORD"\n'


def read_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    with open(path, encoding='utf-8') as f:
        parser.read_file(f)
    return parser


def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    assert head[:8] == b'\x89PNG\r\n\x1a\n', path
    return struct.unpack('>II', head[16:24])


class DesktopEntry(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='pimvorra-entry.')

    def tearDown(self):
        shutil.rmtree(self.top)

    def check_entry(self, entry_path, program):
        if shutil.which('desktop-file-validate'):
            result = subprocess.run(['desktop-file-validate', entry_path], capture_output=True,
                                    text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        entry = read_entry(entry_path)
        main = entry['Desktop Entry']
        self.assertEqual(main['Name'], 'PimVorra')
        self.assertEqual(main['Type'], 'Application')
        self.assertEqual(main['Icon'], 'com.pimvorra.app')
        self.assertEqual(main['StartupWMClass'], 'PimVorra')
        self.assertEqual(main['Actions'], 'toggle;')
        self.assertEqual(entry['Desktop Action toggle']['Exec'], main['Exec'] + ' --toggle')
        # The desktop's own reader runs the program at its path, as one argument, and the action
        # with --toggle after it (gio launches an entry's main command only, so the action's runs
        # from a copy that holds it as the main one).
        with open(program, 'w') as f:
            f.write(RECORDER)
        os.chmod(program, 0o755)
        action_entry = os.path.join(self.top, 'action.desktop')
        with open(entry_path, encoding='utf-8') as f:
            lines = f.read().split('\n')
        with open(action_entry, 'w', encoding='utf-8') as f:
            f.write('\n'.join('Exec=' + entry['Desktop Action toggle']['Exec']
                              if line.startswith('Exec=') else line for line in lines))
        self.assertEqual(self.launch(entry_path), [program])
        self.assertEqual(self.launch(action_entry), [program, '--toggle'])

    def launch(self, entry_path):
        # A record of its own for each launch: a later check must not read an earlier launch's.
        record = os.path.join(self.top, 'record')
        if os.path.exists(record):
            os.remove(record)
        env = dict(os.environ, RECORD=record)
        subprocess.run(['gio', 'launch', entry_path], env=env, check=True, timeout=30)
        for _ in range(200):
            if os.path.exists(record) and os.path.getsize(record):
                break
            subprocess.run(['sleep', '0.05'])
        with open(record) as f:
            return f.read().splitlines()

    def check_icons(self, hicolor):
        for size in SIZES:
            icon = os.path.join(hicolor, f'{size}x{size}', 'apps', 'com.pimvorra.app.png')
            self.assertEqual(png_size(icon), (size, size), icon)

    def test_cmake_install_puts_program_entry_and_icons_under_the_prefix(self):
        # "%" is a field code's start in Exec, which GLib's reader would refuse as doubled.
        for name in ('usr', 'an odd $prefix', '100% sure %u'):
            with self.subTest(prefix=name):
                prefix = os.path.join(self.top, name)
                subprocess.run(['cmake', '--install', BUILD, '--prefix', prefix], check=True,
                               stdout=subprocess.DEVNULL)
                program = os.path.join(prefix, 'bin', 'pimvorra')
                self.assertTrue(os.access(program, os.X_OK))
                self.check_icons(os.path.join(prefix, 'share', 'icons', 'hicolor'))
                self.check_entry(
                    os.path.join(prefix, 'share', 'applications', 'com.pimvorra.app.desktop'),
                    program)

    def test_the_users_entry_names_the_built_program_and_leaves_the_start_on_login(self):
        for name in ('plain', 'with "quotes", `ticks`, $vars, & a \\ backslash', '100% sure %f'):
            with self.subTest(folder=name):
                data = os.path.join(self.top, 'data')
                config = os.path.join(self.top, 'config')
                autostart = os.path.join(config, 'autostart', 'com.pimvorra.app.desktop')
                os.makedirs(os.path.dirname(autostart), exist_ok=True)
                with open(autostart, 'w') as f:
                    f.write('[Desktop Entry]\nType=Application\nName=PimVorra\nExec=x\n')
                folder = os.path.join(self.top, name)
                os.makedirs(folder, exist_ok=True)
                program = os.path.join(folder, 'pimvorra')
                open(program, 'w').close()
                env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config)
                # Twice: a later run replaces what the first wrote.
                for _ in range(2):
                    subprocess.run([os.path.join(ROOT, 'scripts', 'install-desktop-entry'), program,
                                    os.path.join(BUILD, 'icons')], env=env, check=True,
                                   stdout=subprocess.DEVNULL)
                entries = os.listdir(os.path.join(data, 'applications'))
                self.assertIn('com.pimvorra.app.desktop', entries)
                self.assertEqual([e for e in entries if e.endswith('.new')], [])
                self.check_icons(os.path.join(data, 'icons', 'hicolor'))
                self.check_entry(os.path.join(data, 'applications', 'com.pimvorra.app.desktop'),
                                 program)
                with open(autostart) as f:
                    self.assertEqual(f.read(), '[Desktop Entry]\nType=Application\nName=PimVorra\nExec=x\n')

    def test_a_path_with_a_control_character_is_refused_and_writes_nothing(self):
        # A line break would end the Exec line and make the rest of the path a key of its own.
        cases = {'line break': 'x\nExec=touch pwned', 'line break at the end': 'x\n', 'tab': 'x\ty',
                 'delete': 'x\x7fy'}
        data = os.path.join(self.top, 'data')
        applications = os.path.join(data, 'applications')
        entry = os.path.join(applications, 'com.pimvorra.app.desktop')
        os.makedirs(applications)
        with open(entry, 'w') as f:
            f.write('earlier entry')
        link = os.path.join(self.top, 'link')
        for case, name in cases.items():
            with self.subTest(case=case, script='cmake --install'):
                prefix = os.path.join(self.top, 'prefix ' + name)
                result = subprocess.run(['cmake', '--install', BUILD, '--prefix', prefix],
                                        capture_output=True, text=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn('control', result.stdout + result.stderr)
                self.assertFalse(os.path.exists(prefix), 'something was installed')
            with self.subTest(case=case, script='install-desktop-entry'):
                program = os.path.join(self.top, name, 'pimvorra')
                os.makedirs(os.path.dirname(program))
                open(program, 'w').close()
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(program, link)
                # Named as it is, and through a link of a plain name: the entry would name the
                # resolved path.
                for named in (program, link):
                    result = subprocess.run(
                        [os.path.join(ROOT, 'scripts', 'install-desktop-entry'), named,
                         os.path.join(BUILD, 'icons')],
                        env=dict(os.environ, XDG_DATA_HOME=data), capture_output=True, text=True)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn('control character', result.stderr)
                    self.assertEqual(os.listdir(applications), ['com.pimvorra.app.desktop'])
                    with open(entry) as f:
                        self.assertEqual(f.read(), 'earlier entry')


if __name__ == '__main__':
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
