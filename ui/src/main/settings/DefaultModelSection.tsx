import { useEffect, useMemo, useRef, useState } from 'react';
import { commands } from '../../bridge';
import { providerCatalogue, toCatalogueEntry, useCustomProvidersStore } from '../../stores/providers';
import { useSettingsStore } from '../../stores/settingsStore';
import { FieldLabel, inputClass, SectionCard } from './parts';

export function DefaultModelSection() {
  const settings = useSettingsStore((s) => s.settings);
  const update = useSettingsStore((s) => s.update);
  const customs = useCustomProvidersStore((s) => s.providers);
  const [fetched, setFetched] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    void useCustomProvidersStore.getState().load();
    return () => {
      live.current = false;
    };
  }, []);

  const merged = useMemo(() => [...providerCatalogue, ...customs.map(toCatalogueEntry)], [customs]);
  const provider = settings.default_provider;
  const entry = merged.find((e) => e.id === provider);
  const isLocal = entry?.isLocal === true;
  const options = entry && entry.models.length > 0 ? entry.models : fetched;

  // The current provider, read when an answer arrives: an answer for another one is dropped.
  const current = useRef({ provider, isLocal });
  current.current = { provider, isLocal };

  useEffect(() => {
    if (!isLocal) {
      setFetched([]);
      return;
    }
    const started = { provider, isLocal };
    setLoading(true);
    commands.fetchProviderModels(provider).then(
      (list) => {
        if (!live.current || current.current.provider !== started.provider || !current.current.isLocal) return;
        setFetched(list);
        const model = useSettingsStore.getState().settings.default_model;
        if (list.length > 0 && !list.includes(model)) void update({ default_model: list[0] });
        if (list.length === 0) void update({ default_model: '' });
        setLoading(false);
      },
      () => {
        if (!live.current || current.current.provider !== started.provider || !current.current.isLocal) return;
        setFetched([]);
        setLoading(false);
      },
    );
  }, [provider, isLocal, update]);

  const refresh = async () => {
    const started = provider;
    setLoading(true);
    try {
      const list = await commands.fetchProviderModels(started);
      if (live.current && current.current.provider === started) {
        setFetched(list);
        const model = useSettingsStore.getState().settings.default_model;
        if (list.length > 0 && !list.includes(model)) void update({ default_model: list[0] });
        if (list.length === 0) void update({ default_model: '' });
      }
    } catch {
      if (live.current && current.current.provider === started) {
        setFetched([]);
        void update({ default_model: '' });
      }
    }
    if (live.current) setLoading(false);
  };

  const builtIn = providerCatalogue;
  const modelKnown = options.includes(settings.default_model);
  return (
    <SectionCard>
      <div className="grid grid-cols-2 gap-4">
        <div className="space-y-1.5">
          <FieldLabel htmlFor="default-provider">Provider</FieldLabel>
          <select
            id="default-provider"
            value={provider}
            onChange={(e) => {
              const id = e.target.value;
              const chosen = merged.find((m) => m.id === id);
              void update({ default_provider: id, default_model: chosen?.models[0] ?? '' });
            }}
            className={inputClass}
          >
            {builtIn.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
            {customs.length > 0 && (
              <optgroup label="Custom">
                {customs.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </optgroup>
            )}
            {!entry && <option value={provider}>{provider}</option>}
          </select>
        </div>
        <div className="space-y-1.5">
          <div className="flex items-center justify-between">
            <FieldLabel htmlFor="default-model">Model</FieldLabel>
            {isLocal && (
              <button
                type="button"
                disabled={loading}
                onClick={() => void refresh()}
                className="text-[10px] text-text-muted transition-colors hover:text-text-secondary disabled:opacity-50"
              >
                {loading ? 'Loading...' : 'Refresh'}
              </button>
            )}
          </div>
          {options.length > 0 ? (
            <select id="default-model" value={settings.default_model} onChange={(e) => void update({ default_model: e.target.value })} className={inputClass}>
              {!modelKnown && <option value={settings.default_model}>{settings.default_model}</option>}
              {options.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          ) : (
            <input
              id="default-model"
              type="text"
              value={settings.default_model}
              onChange={(e) => void update({ default_model: e.target.value })}
              placeholder={loading ? 'Loading models...' : 'Enter model name (e.g., llama3)'}
              className={inputClass}
            />
          )}
        </div>
      </div>
      <div className="space-y-1.5">
        <FieldLabel htmlFor="system-prompt">System Prompt</FieldLabel>
        <textarea
          id="system-prompt"
          rows={3}
          value={settings.system_prompt}
          onChange={(e) => void update({ system_prompt: e.target.value })}
          placeholder="You are a helpful assistant..."
          className={`${inputClass} resize-none`}
        />
      </div>
    </SectionCard>
  );
}
