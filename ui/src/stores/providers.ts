// The providers the views offer: the built-in catalogue, the custom-provider store, the joined
// list with models fetched from local endpoints, and useKeyMissing (is a needed key not stored?).
import { useEffect, useMemo, useRef, useState } from 'react';
import { create } from 'zustand';
import { commands, emit, handedStart } from '../bridge';
import type { CustomProvider } from '../types';

export interface CatalogueEntry {
  id: string;
  name: string;
  models: string[];
  requiresKey: boolean;
  isLocal: boolean;
}

const remote = (id: string, name: string, models: string[]): CatalogueEntry => ({
  id,
  name,
  models,
  requiresKey: true,
  isLocal: false,
});
const local = (id: string, name: string): CatalogueEntry => ({
  id,
  name,
  models: [],
  requiresKey: false,
  isLocal: true,
});

export const providerCatalogue: readonly CatalogueEntry[] = [
  remote('google', 'Google', [
    'gemini-3-flash-preview',
    'gemini-3-pro-preview',
    'gemini-2.5-pro',
    'gemini-2.5-flash',
    'gemini-2.5-flash-lite',
    'gemini-2.0-flash',
    'gemini-2.0-flash-lite',
  ]),
  remote('openai', 'OpenAI', [
    'gpt-5.2',
    'gpt-5.2-pro',
    'gpt-5-mini',
    'gpt-5-nano',
    'gpt-5',
    'gpt-4.1',
    'gpt-4.1-mini',
    'gpt-4.1-nano',
    'o3',
    'o3-mini',
    'o4-mini',
    'gpt-4o',
    'gpt-4o-mini',
    'gpt-4-turbo',
    'gpt-3.5-turbo',
  ]),
  remote('anthropic', 'Anthropic', [
    'claude-opus-4-6-20260210',
    'claude-opus-4-5-20251022',
    'claude-opus-4-1-20250618',
    'claude-opus-4-20250514',
    'claude-sonnet-4-5-20251022',
    'claude-sonnet-4-20250514',
    'claude-3-7-sonnet-20250219',
    'claude-haiku-4-5-20251022',
    'claude-3-5-haiku-20241022',
  ]),
  remote('grok', 'Grok', [
    'grok-4-1-fast-reasoning',
    'grok-4-1-fast-non-reasoning',
    'grok-code-fast-1',
    'grok-4-fast-reasoning',
    'grok-4-fast-non-reasoning',
    'grok-4-0709',
    'grok-3',
    'grok-3-mini',
    'grok-2-vision-1212',
  ]),
  remote('mistral', 'Mistral', [
    'mistral-large-latest',
    'mistral-medium-latest',
    'mistral-small-latest',
    'open-mistral-nemo',
  ]),
  local('ollama', 'Ollama (Local)'),
  local('lmstudio', 'LM Studio (Local)'),
];

export function keyProviderIds(): string[] {
  return providerCatalogue.filter((p) => p.requiresKey).map((p) => p.id);
}

export function toCatalogueEntry(p: CustomProvider): CatalogueEntry {
  return { id: p.id, name: p.name, models: [], requiresKey: p.requires_key, isLocal: true };
}

export interface CustomProvidersState {
  providers: CustomProvider[];
  loaded: boolean;
  load(): Promise<void>;
  /** Reads the list again (the other window may have changed it); a failure keeps the list. */
  reload(): Promise<void>;
  add(provider: CustomProvider): Promise<void>;
  update(provider: CustomProvider): Promise<void>;
  remove(id: string): Promise<void>;
}

let loadingCustom: Promise<void> | null = null;
// Counts reads, so that an older answer never replaces a newer one.
let reads = 0;

// The other window reads the list again on this event (it also tells of settings changes).
const tellOtherWindows = () => void emit('settings:changed').catch(() => {});

/** The custom store's first state: loaded already when the list came with the page's document. */
export function customStartState(): Pick<CustomProvidersState, 'providers' | 'loaded'> {
  const handed = handedStart().custom_providers;
  return Array.isArray(handed) ? { providers: handed, loaded: true } : { providers: [], loaded: false };
}

export const useCustomProvidersStore = create<CustomProvidersState>()((set, get) => ({
  ...customStartState(),
  load() {
    if (get().loaded) return Promise.resolve();
    if (!loadingCustom) {
      const read = ++reads;
      // A later read or change has the newer list; the first load then only marks it loaded.
      const take = (providers: CustomProvider[]) => set(read === reads ? { providers, loaded: true } : { loaded: true });
      loadingCustom = commands
        .listCustomProviders()
        .then((providers) => take(Array.isArray(providers) ? providers : []))
        .catch(() => take([]))
        .finally(() => (loadingCustom = null));
    }
    return loadingCustom;
  },
  async reload() {
    const read = ++reads;
    try {
      const providers = await commands.listCustomProviders();
      if (read === reads && Array.isArray(providers)) set({ providers, loaded: true });
    } catch {
      // The list in hand stays.
    }
  },
  async add(provider) {
    await commands.addCustomProvider(provider);
    set((s) => ({ providers: [...s.providers, provider] }));
    reads++;
    tellOtherWindows();
  },
  async update(provider) {
    await commands.updateCustomProvider(provider);
    set((s) => ({ providers: s.providers.map((p) => (p.id === provider.id ? provider : p)) }));
    reads++;
    tellOtherWindows();
  },
  async remove(id) {
    await commands.deleteCustomProvider(id);
    set((s) => ({ providers: s.providers.filter((p) => p.id !== id) }));
    reads++;
    tellOtherWindows();
  },
}));

/** The catalogue followed by the custom providers, rebuilt when the custom list changes. */
export function useJoinedCatalogue(): CatalogueEntry[] {
  const custom = useCustomProvidersStore((s) => s.providers);
  return useMemo(() => [...providerCatalogue, ...custom.map(toCatalogueEntry)], [custom]);
}

/**
 * The joined list with the model lists of local providers fetched once per view: a result (also
 * an empty one) is kept; a failure keeps nothing, so the next rebuild of the list asks again.
 */
export function useProviderModels(entries: CatalogueEntry[]): CatalogueEntry[] {
  const [fetched, setFetched] = useState<Record<string, string[]>>({});
  const asked = useRef(new Set<string>());
  useEffect(() => {
    for (const e of entries) {
      if (!e.isLocal || e.models.length > 0 || e.id in fetched || asked.current.has(e.id)) continue;
      asked.current.add(e.id);
      commands
        .fetchProviderModels(e.id)
        .then((models) => setFetched((f) => ({ ...f, [e.id]: models })))
        .catch(() => {})
        .finally(() => asked.current.delete(e.id));
    }
    // Only a change of the list asks again, not an answer.
  }, [entries]);
  return useMemo(
    () => entries.map((e) => (e.models.length === 0 && fetched[e.id]?.length ? { ...e, models: fetched[e.id] } : e)),
    [entries, fetched],
  );
}

export interface KeyMissing {
  keyMissing: boolean | null;
  providerName: string;
}

/** Whether `providerId` needs an API key that is not stored; checked again on window focus. */
export function useKeyMissing(providerId: string, entries: CatalogueEntry[]): KeyMissing {
  const entry = entries.find((e) => e.id === providerId);
  const needsKey = entry?.requiresKey ?? false;
  // What came with the document stands until the check below answers, so the first render says it.
  const [keyMissing, setKeyMissing] = useState<boolean | null>(() => {
    const handed = handedStart().api_key;
    if (!entry || handed?.provider !== providerId) return null;
    return needsKey && !handed.stored;
  });
  useEffect(() => {
    let current = true;
    const check = () => {
      if (!needsKey) {
        setKeyMissing(false);
        return;
      }
      commands
        .hasApiKey(providerId)
        .then((has) => current && setKeyMissing(!has))
        .catch(() => current && setKeyMissing(false));
    };
    check();
    window.addEventListener('focus', check);
    return () => {
      current = false;
      window.removeEventListener('focus', check);
    };
  }, [providerId, needsKey, entries]);
  return { keyMissing, providerName: entry?.name ?? providerId };
}
