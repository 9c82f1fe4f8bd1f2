// MainApp: the main window's root view. For now a plain view that loads the settings, applies
// the app theme and says where the assistant lives; the full interface replaces it.
import { useEffect } from 'react';
import { useSettingsStore } from '../stores/settingsStore';
import { useAppTheme } from '../stores/theme';

export function MainApp() {
  const load = useSettingsStore((s) => s.load);
  const hotkey = useSettingsStore((s) => s.settings.hotkey);
  useEffect(() => {
    void load();
  }, [load]);
  useAppTheme();
  return (
    <main className="app-gradient flex h-full flex-col items-center justify-center gap-3" data-view="main-placeholder">
      <h1 className="gradient-text text-3xl font-semibold tracking-tight">PimVorra</h1>
      <p className="text-sm text-text-secondary">Press {hotkey} to ask anything.</p>
    </main>
  );
}
