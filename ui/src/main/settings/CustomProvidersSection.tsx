import { useEffect, useState } from 'react';
import { Trash2 } from 'lucide-react';
import { commands } from '../../bridge';
import { rejectionTextOrJson } from '../../lib/hotkey';
import { baseUrlProblem, normalizeBaseUrl, providerIdFromName } from '../../lib/provider-id';
import { useCustomProvidersStore } from '../../stores/providers';
import { MASK } from './ApiKeysSection';
import { Badge, ErrorLine, Switch } from './parts';

interface TestState {
  testing: boolean;
  result: 'success' | 'fail' | null;
  error: string | null;
}
interface KeyState {
  hasKey: boolean;
  saving: boolean;
}
const NO_TEST: TestState = { testing: false, result: null, error: null };

const field =
  'w-full rounded-lg border border-border bg-bg px-3 py-1.5 text-xs text-text-primary outline-none placeholder:text-text-muted focus:border-border-focus';

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  const next = { ...map };
  delete next[id];
  return next;
}

export function CustomProvidersSection() {
  const providers = useCustomProvidersStore((s) => s.providers);
  const loaded = useCustomProvidersStore((s) => s.loaded);
  const [name, setName] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [requiresKey, setRequiresKey] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [keys, setKeys] = useState<Record<string, KeyState>>({});

  useEffect(() => {
    void useCustomProvidersStore.getState().load();
  }, []);

  useEffect(() => {
    if (providers.length === 0) return;
    let live = true;
    (async () => {
      const next: Record<string, KeyState> = {};
      for (const p of providers) {
        if (!p.requires_key) continue;
        let hasKey = false;
        try {
          hasKey = (await commands.hasApiKey(p.id)) === true;
        } catch {
          hasKey = false;
        }
        next[p.id] = { hasKey, saving: false };
      }
      if (live) setKeys(next);
    })();
    return () => {
      live = false;
    };
  }, [providers]);

  if (!loaded) return null;

  const test = async (id: string, url: string) => {
    setTests((t) => ({ ...t, [id]: { testing: true, result: null, error: null } }));
    let state: TestState;
    try {
      const ok = await commands.testCustomProvider(url);
      state = ok === true ? { testing: false, result: 'success', error: null } : { testing: false, result: 'fail', error: 'Server returned an error' };
    } catch (err) {
      state = { testing: false, result: 'fail', error: rejectionTextOrJson(err) };
    }
    setTests((t) => ({ ...t, [id]: state }));
  };

  // A refused change shows on the provider's card, where its test results show.
  const showError = (id: string, err: unknown) =>
    setTests((t) => ({ ...t, [id]: { testing: false, result: null, error: rejectionTextOrJson(err) } }));

  const saveKey = async (id: string) => {
    const key = (typed[id] ?? '').trim();
    if (!key) return;
    setKeys((k) => ({ ...k, [id]: { hasKey: k[id]?.hasKey ?? false, saving: true } }));
    try {
      await commands.saveApiKey(id, key);
      setKeys((k) => ({ ...k, [id]: { hasKey: true, saving: false } }));
      setTyped((t) => ({ ...t, [id]: '' }));
    } catch (err) {
      console.error('Failed to save API key:', err);
      setKeys((k) => ({ ...k, [id]: { hasKey: k[id]?.hasKey ?? false, saving: false } }));
      showError(id, err);
    }
  };

  const removeKey = async (id: string) => {
    try {
      await commands.deleteApiKey(id);
      setKeys((k) => ({ ...k, [id]: { hasKey: false, saving: false } }));
    } catch (err) {
      console.error('Failed to delete API key:', err);
      showError(id, err);
    }
  };

  const removeProvider = async (id: string) => {
    try {
      await useCustomProvidersStore.getState().remove(id);
    } catch (err) {
      console.error('Failed to delete custom provider:', err);
      showError(id, err);
      return;
    }
    await commands.deleteApiKey(id).catch(() => {});
    setTests((t) => without(t, id));
    setTyped((t) => without(t, id));
    setKeys((k) => without(k, id));
  };

  const add = async () => {
    const trimmedName = name.trim();
    const url = normalizeBaseUrl(baseUrl);
    if (!trimmedName || !url) return;
    const id = providerIdFromName(trimmedName);
    if (!id) {
      setFormError('Name must contain at least one alphanumeric character');
      return;
    }
    const problem = baseUrlProblem(url);
    if (problem) {
      setFormError(problem);
      return;
    }
    try {
      await useCustomProvidersStore.getState().add({ id, name: trimmedName, base_url: url, requires_key: requiresKey });
      setName('');
      setBaseUrl('');
      setRequiresKey(false);
      setFormError(null);
    } catch (err) {
      setFormError(rejectionTextOrJson(err));
    }
  };

  return (
    <div className="space-y-3">
      {providers.map((p) => {
        const t = tests[p.id] ?? NO_TEST;
        const k = keys[p.id];
        const key = typed[p.id] ?? '';
        return (
          <div key={p.id} data-testid={`provider-card-${p.id}`} className="rounded-xl border border-border bg-surface/50 p-4 transition-colors hover:border-border-hover">
            <div className="flex items-center justify-between gap-2">
              <div className="flex min-w-0 items-baseline gap-2">
                <span className="truncate text-[13px] font-medium text-text-primary">{p.name}</span>
                <span className="shrink-0 text-[10px] text-text-muted">{p.id}</span>
              </div>
              <div className="flex shrink-0 items-center gap-1.5">
                {t.result === 'success' && <Badge tone="success">Connected</Badge>}
                {t.result === 'fail' && <Badge tone="error">Failed</Badge>}
                <button
                  type="button"
                  disabled={t.testing}
                  onClick={() => void test(p.id, p.base_url)}
                  className="rounded-md border border-border px-2 py-0.5 text-[10px] text-text-secondary transition-colors hover:bg-surface-hover disabled:opacity-50"
                >
                  {t.testing ? '...' : 'Test'}
                </button>
                <button type="button" title="Remove provider" aria-label="Remove provider" onClick={() => void removeProvider(p.id)} className="rounded p-1 text-text-muted hover:text-error">
                  <Trash2 className="h-3.5 w-3.5" strokeWidth={1.75} />
                </button>
              </div>
            </div>
            <div className="mt-1 text-[11px] break-all text-text-muted">{p.base_url}</div>
            {p.requires_key && (
              <div className="mt-2.5 space-y-2">
                {k?.hasKey && <Badge tone="success" dot>Key saved</Badge>}
                <div className="flex gap-2">
                  <input
                    type="password"
                    autoComplete="off"
                    aria-label={`${p.name} API key`}
                    value={key}
                    placeholder={k?.hasKey ? MASK : 'Enter API key'}
                    onChange={(e) => {
                      const v = e.target.value;
                      setTyped((m) => ({ ...m, [p.id]: v }));
                    }}
                    className={`${field} min-w-0 flex-1`}
                  />
                  <button
                    type="button"
                    disabled={key.trim() === '' || k?.saving === true}
                    onClick={() => void saveKey(p.id)}
                    className="rounded-lg bg-accent px-3 py-1.5 text-[10px] font-medium text-on-accent transition-colors hover:bg-accent-hover disabled:cursor-not-allowed disabled:opacity-30"
                  >
                    {k?.saving ? '...' : 'Save'}
                  </button>
                  {k?.hasKey && (
                    <button type="button" title="Remove API key" aria-label="Remove API key" onClick={() => void removeKey(p.id)} className="rounded-lg border border-border px-2 text-text-muted hover:text-error">
                      <Trash2 className="h-3.5 w-3.5" strokeWidth={1.75} />
                    </button>
                  )}
                </div>
              </div>
            )}
            {t.error && (
              <div className="mt-2">
                <ErrorLine>{t.error}</ErrorLine>
              </div>
            )}
          </div>
        );
      })}

      <div className="space-y-2.5 rounded-xl border border-dashed border-border bg-surface/30 p-4">
        <div className="mb-3 text-[11px] font-medium text-text-secondary">Add Provider</div>
        <input
          type="text"
          aria-label="Display name"
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setFormError(null);
          }}
          placeholder="Display name (e.g., My vLLM Server)"
          className={field}
        />
        <input
          type="text"
          aria-label="Base URL"
          value={baseUrl}
          onChange={(e) => {
            setBaseUrl(e.target.value);
            setFormError(null);
          }}
          placeholder="Base URL (e.g., http://localhost:8080/v1)"
          className={field}
        />
        <div className="flex items-center justify-between">
          <span className="text-[11px] text-text-secondary">Requires API key</span>
          <Switch small label="Requires API key" on={requiresKey} onToggle={() => setRequiresKey((v) => !v)} />
        </div>
        {formError && <ErrorLine>{formError}</ErrorLine>}
        <button
          type="button"
          disabled={name.trim() === '' || baseUrl.trim() === ''}
          onClick={() => void add()}
          className="w-full rounded-lg bg-accent py-2 text-xs font-medium text-on-accent transition-colors hover:bg-accent-hover disabled:cursor-not-allowed disabled:opacity-30"
        >
          Add Provider
        </button>
      </div>
    </div>
  );
}
