// The main window's theme: the `theme` setting as classes on the root element (dark, light,
// glass), the window's own theme and the native backdrop; plus useResolvedTheme for the logo.
import { useEffect, useState } from 'react';
import { commands, currentWindow } from '../bridge';
import { useSettingsStore } from './settingsStore';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function darkQuery(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
}

export function systemColorScheme(): 'dark' | 'light' {
  return darkQuery()?.matches ? 'dark' : 'light';
}

export function applySchemeClass(scheme: 'light' | 'dark') {
  const root = document.documentElement.classList;
  root.remove('light', 'dark');
  root.add(scheme);
}

/** Applies `theme` to the main window whenever it changes. */
export function useAppTheme() {
  const theme = useSettingsStore((s) => s.settings.theme);
  useEffect(() => {
    const root = document.documentElement.classList;
    if (theme === 'transparent') {
      root.remove('light');
      root.add('dark', 'glass');
      currentWindow.setTheme('dark').catch(() => {});
      commands.setAppEffect('transparent').catch(() => {});
      return;
    }
    root.remove('glass');
    if (theme === 'system') {
      currentWindow.setTheme(null).catch(() => {});
      const apply = () => {
        const scheme = systemColorScheme();
        applySchemeClass(scheme);
        commands.setAppEffect(scheme).catch(() => {});
      };
      apply();
      const frame = requestAnimationFrame(apply);
      const query = darkQuery();
      query?.addEventListener('change', apply);
      return () => {
        cancelAnimationFrame(frame);
        query?.removeEventListener('change', apply);
      };
    }
    const scheme = theme === 'light' ? 'light' : 'dark';
    applySchemeClass(theme === 'light' || theme === 'dark' ? theme : scheme);
    currentWindow.setTheme(theme === 'dark' ? 'dark' : 'light').catch(() => {});
    commands.setAppEffect(theme === 'light' ? 'light' : 'dark').catch(() => {});
  }, [theme]);
}

/** "dark" or "light" for the current theme, following the system for "system". */
export function useResolvedTheme(): 'dark' | 'light' {
  const theme = useSettingsStore((s) => s.settings.theme);
  const [system, setSystem] = useState(systemColorScheme);
  useEffect(() => {
    if (theme !== 'system') return;
    const query = darkQuery();
    const follow = () => setSystem(systemColorScheme());
    follow();
    query?.addEventListener('change', follow);
    return () => query?.removeEventListener('change', follow);
  }, [theme]);
  if (theme === 'transparent') return 'dark';
  if (theme === 'system') return system;
  return theme === 'light' ? 'light' : 'dark';
}
