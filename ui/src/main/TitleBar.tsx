import type { MouseEvent } from 'react';
import { Minus, Square, X } from 'lucide-react';
import { currentWindow } from '../bridge';
import { useResolvedTheme } from '../stores/theme';

// Failures of the window operations are not reported to the user.
const quietly = (op: () => Promise<void>) => () => {
  op().catch(() => {});
};
const minimize = quietly(currentWindow.minimize);
const toggleMaximize = quietly(currentWindow.toggleMaximize);
const close = quietly(currentWindow.close);

// The window has no system frame: a press on the bar (not on a button) moves it, and a double
// click toggles maximise. Only the first press of a double click starts a move, so one double
// click toggles exactly once.
function onBarMouseDown(e: MouseEvent<HTMLElement>) {
  if (e.button !== 0 || e.detail > 1) return;
  if ((e.target as HTMLElement).closest('button')) return;
  currentWindow.startDragging().catch(() => {});
}

export function WindowControls() {
  const base = 'flex h-8 w-10 items-center justify-center rounded-md text-text-muted transition-colors';
  return (
    <div className="flex items-center gap-0.5 pr-1">
      <button type="button" aria-label="Minimize" onClick={minimize} className={`${base} hover:bg-surface-hover hover:text-text-secondary`}>
        <Minus className="h-4 w-4" strokeWidth={1.5} />
      </button>
      <button type="button" aria-label="Maximize" onClick={toggleMaximize} className={`${base} hover:bg-surface-hover hover:text-text-secondary`}>
        <Square className="h-3.5 w-3.5" strokeWidth={1.5} />
      </button>
      <button type="button" aria-label="Close" onClick={close} className={`${base} hover:bg-red-500/80 hover:text-white`}>
        <X className="h-4 w-4" strokeWidth={1.5} />
      </button>
    </div>
  );
}

export function TitleBar() {
  const resolved = useResolvedTheme();
  return (
    <header
      data-drag-region
      onMouseDown={onBarMouseDown}
      onDoubleClick={(e) => {
        if (!(e.target as HTMLElement).closest('button')) toggleMaximize();
      }}
      className="titlebar-gradient flex h-9 shrink-0 items-center justify-between select-none"
    >
      <div data-drag-region className="flex items-center gap-2 pl-3">
        <img
          src={resolved === 'light' ? '/pv_black_scaled.png' : '/pv_white_scaled.png'}
          alt="PimVorra"
          draggable={false}
          className="h-8 w-8"
        />
        <span className="text-[11px] font-medium tracking-wider text-text-muted">PimVorra</span>
      </div>
      <WindowControls />
    </header>
  );
}
