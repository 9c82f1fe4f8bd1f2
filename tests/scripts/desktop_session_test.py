#!/usr/bin/env python3
"""scripts/desktop-session keeps a MATE or Plasma session to its own: started from another
desktop session (a Wayland one, with its session manager, as a developer's terminal has them),
none of the session's programs sees that session's display, session manager or toolkit choice,
and nothing of the session is written into the caller's home.

Runs the real script with the real desktops; the command inside reads the environment of every
process of the session (those carrying its mark)."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'desktop-session')

# What a terminal of the developer's own (Wayland) desktop session has.
CALLERS = {
    'WAYLAND_DISPLAY': 'wayland-of-the-caller',
    'SESSION_MANAGER': 'local/caller:@/tmp/.ICE-unix/1,unix/caller:/tmp/.ICE-unix/1',
    'QT_QPA_PLATFORM': 'wayland',
    'GDK_BACKEND': 'wayland',
    'XDG_SESSION_TYPE': 'wayland',
    'XDG_CURRENT_DESKTOP': 'GNOME',
}

# Inside the session: each process of the session (by its mark), its name and the variables of
# the caller's it holds, and the session's own HOME and TMPDIR.
LOOK = r'''
import json, os, sys
mark = 'PIMVORRA_DESKTOP_SESSION_DIR=' + os.environ['PIMVORRA_DESKTOP_SESSION_DIR']
callers = json.loads(sys.argv[1])
seen = []
for pid in filter(str.isdigit, os.listdir('/proc')):
    try:
        env = open('/proc/%s/environ' % pid, 'rb').read().decode(errors='replace').split('\0')
        name = open('/proc/%s/comm' % pid).read().strip()
    except OSError:
        continue
    if mark not in env:
        continue
    held = sorted(k for k, v in callers.items() if '%s=%s' % (k, v) in env)
    seen.append([name, held])
print(json.dumps({'processes': seen, 'home': os.environ['HOME'],
                  'tmpdir': os.environ.get('TMPDIR', '')}))
'''


@unittest.skipUnless(shutil.which('Xvfb') and shutil.which('marco') and shutil.which('kwin_x11'),
                     'needs Xvfb, MATE and Plasma (scripts/install-deps --tests)')
class DesktopSession(unittest.TestCase):
    def test_a_session_keeps_to_its_own(self):
        for wm, shell in (('mate', 'mate-panel'), ('kde', 'plasmashell')):
            with self.subTest(wm):
                home = tempfile.mkdtemp(prefix='pimvorra-caller-home.')
                try:
                    env = dict(os.environ, HOME=home, PIMVORRA_WM=wm, **CALLERS)
                    env.pop('DISPLAY', None)
                    run = subprocess.run([SCRIPT, 'python3', '-c', LOOK, json.dumps(CALLERS)],
                                         env=env, capture_output=True, text=True, timeout=300)
                    self.assertEqual(run.returncode, 0, run.stderr[-3000:])
                    seen = json.loads(run.stdout.strip().splitlines()[-1])
                    names = [name for name, _ in seen['processes']]
                    self.assertIn(shell, names)
                    self.assertEqual([p for p in seen['processes'] if p[1]], [])
                    for folder in ('home', 'tmpdir'):
                        self.assertTrue(seen[folder].startswith('/tmp/pimvorra-desktop.'),
                                        seen[folder])
                    # Nothing of the session (the desktop's folder, the bus's address) is left
                    # in the caller's home.
                    self.assertEqual(sorted(os.listdir(home)), [])
                finally:
                    shutil.rmtree(home)


if __name__ == '__main__':
    unittest.main(verbosity=2)
