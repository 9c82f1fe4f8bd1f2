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
        # The desktop's own reader runs the program at its path, as one argument.
        with open(program, 'w') as f:
            f.write(RECORDER)
        os.chmod(program, 0o755)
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
            self.assertEqual(f.read().splitlines(), [program])

    def check_icons(self, hicolor):
        for size in SIZES:
            icon = os.path.join(hicolor, f'{size}x{size}', 'apps', 'com.pimvorra.app.png')
            self.assertEqual(png_size(icon), (size, size), icon)

    def test_cmake_install_puts_program_entry_and_icons_under_the_prefix(self):
        for name in ('usr', 'an odd $prefix'):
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
        for name in ('plain', 'with "quotes", `ticks`, $vars, & a \\ backslash'):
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


if __name__ == '__main__':
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
