import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ChevronUp } from 'lucide-react';
import { shortModelName } from '../../overlay/OverlayInput';
import type { CatalogueEntry } from '../../stores/providers';

export function ModelPicker({
  entries,
  chosen,
  providerId,
  model,
  onChoose,
}: {
  entries: CatalogueEntry[];
  chosen: CatalogueEntry | undefined;
  providerId: string;
  model: string;
  onChoose: (provider: string, model: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  // Each opening puts the chosen model in the middle of the menu.
  useLayoutEffect(() => {
    if (!open || !menu.current) return;
    const on = menu.current.querySelector<HTMLElement>('[data-chosen="true"]');
    if (on) menu.current.scrollTop = on.offsetTop - menu.current.clientHeight / 2 + on.offsetHeight / 2;
  }, [open]);

  return (
    <div ref={root} className="relative shrink-0">
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label="Choose model"
        onClick={() => setOpen((o) => !o)}
        className="flex h-8 items-center gap-1 rounded-lg bg-surface-active/50 px-2 text-[11px] text-text-muted transition-colors hover:text-text-secondary"
      >
        <span className="max-w-[80px] truncate">{chosen?.name.split(' ')[0] ?? ''}</span>
        <span className="opacity-40">/</span>
        <span className="max-w-[60px] truncate">{shortModelName(model)}</span>
        <ChevronUp className={'h-2.5 w-2.5 transition-transform ' + (open ? '' : 'rotate-180')} />
      </button>
      {open && (
        <div
          ref={menu}
          role="menu"
          className="absolute right-0 bottom-full z-40 mb-2 max-h-[300px] min-w-[260px] overflow-y-auto rounded-xl border border-border bg-surface-elevated p-1.5 shadow-2xl"
        >
          {entries.map((e) => (
            <div key={e.id} className="mb-1">
              <div className="px-2 pt-1.5 pb-1 text-[10px] font-semibold tracking-wider text-text-muted uppercase">{e.name}</div>
              {e.models.length === 0 ? (
                <div className="px-2 py-1 text-[11px] text-text-muted italic">Configure in Settings</div>
              ) : (
                e.models.map((m) => {
                  const on = e.id === providerId && m === model;
                  return (
                    <button
                      key={m}
                      type="button"
                      role="menuitem"
                      data-chosen={on}
                      onClick={() => {
                        onChoose(e.id, m);
                        setOpen(false);
                      }}
                      className={
                        'block w-full truncate rounded-lg px-2 py-1.5 text-left text-xs transition-colors ' +
                        (on ? 'bg-accent-muted text-accent-hover' : 'text-text-secondary hover:bg-surface-hover')
                      }
                    >
                      {m}
                    </button>
                  );
                })
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
