import { useEffect, useRef, type ReactNode } from 'react';
import { AlertTriangle } from 'lucide-react';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  description: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  variant?: 'default' | 'danger';
  onConfirm: () => void;
  onCancel: () => void;
}

/** The page's modal confirmation: Escape or a click beside the panel cancels. */
export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel = 'Confirm',
  cancelLabel = 'Cancel',
  variant = 'default',
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;

  useEffect(() => {
    if (!open) return;
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        cancelRef.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  if (!open) return null;
  const danger = variant === 'danger';
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
      role="presentation"
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-label={title}
        className="mx-4 w-full max-w-sm rounded-2xl border border-border bg-surface-elevated p-6 shadow-2xl shadow-black/40"
      >
        {danger && (
          <div className="mx-auto mb-4 flex h-12 w-12 items-center justify-center rounded-full bg-error/10">
            <AlertTriangle className="h-6 w-6 text-error" strokeWidth={1.75} />
          </div>
        )}
        <h2 className="text-center text-sm font-semibold text-text-primary">{title}</h2>
        <div className="mt-2 space-y-1.5 text-center text-xs leading-relaxed text-text-muted">{description}</div>
        <div className="mt-6 flex gap-3">
          <button
            type="button"
            onClick={onCancel}
            className="flex-1 rounded-xl border border-border px-4 py-2 text-xs font-medium text-text-secondary transition-colors hover:bg-surface-hover"
          >
            {cancelLabel}
          </button>
          <button
            ref={confirmRef}
            type="button"
            onClick={onConfirm}
            className={
              'flex-1 rounded-xl px-4 py-2 text-xs font-medium transition-colors ' +
              (danger ? 'bg-error text-white hover:bg-error/90' : 'bg-accent text-on-accent hover:bg-accent-hover')
            }
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

/** A bold part of a dialog's description. */
export function Strong({ children }: { children: ReactNode }) {
  return <strong className="font-semibold text-text-secondary">{children}</strong>;
}
