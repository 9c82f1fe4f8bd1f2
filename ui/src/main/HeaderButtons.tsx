// The two buttons at the right of the history and usage headers.

export function RefreshButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="rounded-lg border border-border px-3 py-1.5 text-[11px] text-text-muted transition-colors hover:bg-surface-hover hover:text-text-secondary"
    >
      Refresh
    </button>
  );
}

export function ClearAllButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="rounded-lg border border-error/30 px-3 py-1.5 text-[11px] text-error/70 transition-colors hover:bg-error/10 hover:text-error"
    >
      Clear All
    </button>
  );
}
