import { useState, type ComponentType } from 'react';
import { useSettingsStore } from '../../stores/settingsStore';
import { AppearanceSection } from './AppearanceSection';
import { ApiKeysSection } from './ApiKeysSection';
import { CustomProvidersSection } from './CustomProvidersSection';
import { DefaultModelSection } from './DefaultModelSection';
import { GeneralSection } from './GeneralSection';
import { BoltIcon, BrushIcon, CogIcon, KeyIcon, ServerIcon, SparklesIcon, type SectionIcon } from './icons';
import { OverlaySection } from './OverlaySection';
import { ErrorLine } from './parts';

interface Section {
  id: string;
  label: string;
  description: string;
  icon: SectionIcon;
  component: ComponentType;
}

export const settingsSections: Section[] = [
  { id: 'general', label: 'General', description: 'App preferences', icon: CogIcon, component: GeneralSection },
  { id: 'api-keys', label: 'API Keys', description: 'Stored on device', icon: KeyIcon, component: ApiKeysSection },
  { id: 'providers', label: 'Custom Providers', description: 'OpenAI-compatible', icon: ServerIcon, component: CustomProvidersSection },
  { id: 'model', label: 'Default Model', description: 'Provider and model', icon: SparklesIcon, component: DefaultModelSection },
  { id: 'overlay', label: 'Overlay', description: 'Quick-search behavior', icon: BoltIcon, component: OverlaySection },
  { id: 'appearance', label: 'Appearance', description: 'Look and feel', icon: BrushIcon, component: AppearanceSection },
];

export function SettingsView() {
  const [active, setActive] = useState('general');
  const saveError = useSettingsStore((s) => s.saveError);
  const section = settingsSections.find((s) => s.id === active) ?? settingsSections[0];
  const Body = section.component;
  const Icon = section.icon;
  return (
    <div className="flex h-full">
      <aside className="flex w-[180px] shrink-0 flex-col border-r border-border bg-surface/30">
        <div className="px-4 pt-6 pb-4">
          <h1 className="gradient-text text-lg font-bold">Settings</h1>
          <p className="mt-0.5 text-[10px] text-text-muted">PimVorra v1.1.0</p>
        </div>
        <nav aria-label="Settings sections" className="flex-1 space-y-0.5 overflow-y-auto px-2">
          {settingsSections.map((s) => {
            const on = s.id === section.id;
            const SIcon = s.icon;
            return (
              <button
                key={s.id}
                type="button"
                aria-current={on ? 'true' : undefined}
                onClick={() => setActive(s.id)}
                className={
                  'flex w-full items-center gap-2.5 rounded-lg px-2.5 py-2 text-left transition-colors ' +
                  (on ? 'bg-accent-muted text-text-primary' : 'text-text-muted hover:bg-surface-hover')
                }
              >
                <SIcon className={'shrink-0 ' + (on ? 'text-accent' : '')} />
                <span className="min-w-0">
                  <span className="block truncate text-xs font-medium">{s.label}</span>
                  <span className="block truncate text-[9px] text-text-muted">{s.description}</span>
                </span>
              </button>
            );
          })}
        </nav>
        <div className="border-t border-border px-4 py-3 text-[9px] text-text-muted">
          © {new Date().getFullYear()} PimVorra
        </div>
      </aside>
      <div className="min-w-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-2xl p-8">
          <div className="mb-6 flex items-center gap-3">
            <div className="flex h-9 w-9 items-center justify-center rounded-lg bg-accent-muted text-accent">
              <Icon />
            </div>
            <div>
              <h2 className="text-base font-semibold text-text-primary">{section.label}</h2>
              <p className="text-[11px] text-text-muted">{section.description}</p>
            </div>
          </div>
          {saveError && (
            <div role="alert" className="mb-4">
              <ErrorLine>Settings not saved: {saveError}</ErrorLine>
            </div>
          )}
          <Body key={section.id} />
        </div>
      </div>
    </div>
  );
}
