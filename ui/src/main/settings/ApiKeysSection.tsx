import { useEffect, useRef, useState } from 'react';
import { Trash2 } from 'lucide-react';
import { commands } from '../../bridge';
import { rejectionTextOrJson } from '../../lib/hotkey';
import { keyProviderIds, providerCatalogue } from '../../stores/providers';
import { Badge, ErrorLine } from './parts';

interface CardState {
  hasKey: boolean;
  testing: boolean;
  testResult: 'success' | 'fail' | null;
  testError: string | null;
  // The trimmed key the result belongs to: Save stores exactly this text and only while the
  // field still holds it.
  tested: string | null;
}
const EMPTY: CardState = { hasKey: false, testing: false, testResult: null, testError: null, tested: null };
export const MASK = '\u2022'.repeat(12);

export function ApiKeysSection() {
  const [ids] = useState(keyProviderIds);
  const [typed, setTyped] = useState<Record<string, string>>({});
  // What each field holds right now, for a test that answers after the field was edited.
  const typedNow = useRef<Record<string, string>>({});
  const [cards, setCards] = useState<Record<string, CardState>>({});

  useEffect(() => {
    let live = true;
    (async () => {
      const next: Record<string, CardState> = {};
      for (const id of ids) {
        let hasKey = false;
        try {
          hasKey = (await commands.hasApiKey(id)) === true;
        } catch {
          hasKey = false;
        }
        next[id] = { ...EMPTY, hasKey };
      }
      if (live) setCards(next);
    })();
    return () => {
      live = false;
    };
  }, [ids]);

  const patch = (id: string, change: Partial<CardState>) =>
    setCards((c) => ({ ...c, [id]: { ...(c[id] ?? EMPTY), ...change } }));

  const test = async (id: string) => {
    const text = typed[id] ?? '';
    const key = text.trim();
    if (!key) return;
    patch(id, { testing: true, testResult: null, testError: null, tested: null });
    let result: Partial<CardState>;
    try {
      const ok = await commands.testApiKey(id, key);
      result = ok === true ? { testResult: 'success', testError: null, tested: key } : { testResult: 'fail', testError: 'Key rejected by provider' };
    } catch (err) {
      const message = rejectionTextOrJson(err);
      console.error(`[API Test] ${id} failed:`, message);
      result = { testResult: 'fail', testError: message };
    }
    // An answer about a text the field no longer holds says nothing about what it holds now.
    patch(id, (typedNow.current[id] ?? '') === text ? { testing: false, ...result } : { testing: false });
  };

  const save = async (id: string) => {
    const key = (typed[id] ?? '').trim();
    const card = cards[id] ?? EMPTY;
    if (!key || card.testResult !== 'success' || card.tested !== key) return;
    try {
      await commands.saveApiKey(id, key);
      patch(id, { hasKey: true });
      typedNow.current[id] = '';
      setTyped((t) => ({ ...t, [id]: '' }));
    } catch (err) {
      console.error('Failed to save key:', err);
      patch(id, { testError: rejectionTextOrJson(err) });
    }
  };

  const remove = async (id: string) => {
    try {
      await commands.deleteApiKey(id);
      patch(id, { ...EMPTY });
    } catch (err) {
      console.error('Failed to delete key:', err);
      patch(id, { testError: rejectionTextOrJson(err) });
    }
  };

  return (
    <div className="space-y-3">
      {ids.map((id) => {
        const name = providerCatalogue.find((p) => p.id === id)?.name ?? id;
        const card = cards[id] ?? EMPTY;
        const key = typed[id] ?? '';
        const canTest = key.trim() !== '' && !card.testing;
        const canSave = key.trim() !== '' && card.testResult === 'success' && card.tested === key.trim();
        return (
          <div key={id} data-testid={`key-card-${id}`} className="space-y-3 rounded-xl border border-border bg-surface/50 p-4 transition-colors hover:border-border-hover">
            <div className="flex items-center justify-between gap-2">
              <span className="text-[13px] font-medium text-text-primary">{name}</span>
              <div className="flex items-center gap-1.5">
                {card.hasKey && <Badge tone="success" dot>Active</Badge>}
                {card.testResult === 'success' && <Badge tone="success">Connected</Badge>}
                {card.testResult === 'fail' && <Badge tone="error">Failed</Badge>}
                {card.hasKey && (
                  <button type="button" title="Remove key" aria-label="Remove key" onClick={() => void remove(id)} className="rounded p-1 text-text-muted hover:text-error">
                    <Trash2 className="h-3.5 w-3.5" strokeWidth={1.75} />
                  </button>
                )}
              </div>
            </div>
            {card.testError && <ErrorLine>{card.testError}</ErrorLine>}
            <div className="flex gap-2">
              <input
                type="password"
                autoComplete="off"
                spellCheck={false}
                aria-label={`${name} API key`}
                value={key}
                placeholder={card.hasKey ? MASK : `Enter ${name} API key`}
                onChange={(e) => {
                  const v = e.target.value;
                  typedNow.current[id] = v;
                  setTyped((t) => ({ ...t, [id]: v }));
                  patch(id, { testResult: null, testError: null, tested: null });
                }}
                className="min-w-0 flex-1 rounded-lg border border-border bg-bg px-3 py-1.5 text-xs text-text-primary outline-none placeholder:text-text-muted focus:border-border-focus"
              />
              <button
                type="button"
                disabled={!canTest}
                onClick={() => void test(id)}
                className="rounded-lg border border-border px-3 py-1.5 text-[11px] text-text-secondary transition-colors hover:bg-surface-hover disabled:cursor-not-allowed disabled:opacity-40"
              >
                {card.testing ? '...' : 'Test'}
              </button>
              <button
                type="button"
                disabled={!canSave}
                title={card.testResult === 'success' ? 'Save key' : 'Test the key first'}
                onClick={() => void save(id)}
                className="rounded-lg bg-accent px-3 py-1.5 text-[11px] font-medium text-on-accent transition-colors hover:bg-accent-hover disabled:cursor-not-allowed disabled:opacity-30"
              >
                Save
              </button>
            </div>
          </div>
        );
      })}
    </div>
  );
}
