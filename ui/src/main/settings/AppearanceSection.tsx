import { commands } from '../../bridge';
import { normalizeOverlayTheme } from '../../lib/hotkey';
import { useSettingsStore } from '../../stores/settingsStore';
import { SectionCard, Segmented, SettingRow } from './parts';

const appThemes = ['system', 'light', 'dark', 'transparent'] as const;
const overlayThemes = ['dark', 'light', 'transparent'] as const;
const themeLabels: Record<string, string> = { system: 'System', light: 'Light', dark: 'Dark', transparent: 'Glass' };
const ignore = () => {};

export function AppearanceSection() {
  const settings = useSettingsStore((s) => s.settings);
  const update = useSettingsStore((s) => s.update);

  const chooseOverlay = (v: (typeof overlayThemes)[number]) => {
    void update({ overlay_theme: v });
    commands.setOverlayEffect(v).catch(ignore);
    commands
      .showOverlayPreview()
      .catch(ignore)
      .finally(() => setTimeout(() => commands.endOverlayPreview().catch(ignore), 300));
  };

  return (
    <SectionCard>
      <SettingRow label="App Theme" description="Choose light, dark, glass, or follow system">
        <Segmented label="App Theme" options={appThemes} labels={themeLabels} value={settings.theme} onChange={(v) => void update({ theme: v })} />
      </SettingRow>
      <SettingRow label="Overlay Theme" description="Visual style of the quick-search overlay">
        <Segmented
          label="Overlay Theme"
          options={overlayThemes}
          labels={themeLabels}
          value={normalizeOverlayTheme(settings.overlay_theme)}
          onChange={chooseOverlay}
        />
      </SettingRow>
    </SectionCard>
  );
}
