import type { ReactNode } from 'react';

/** A block of rows, 16 px apart. */
export function SectionCard({ children }: { children: ReactNode }) {
  return <div className="space-y-4 rounded-xl border border-border bg-surface/50 p-5">{children}</div>;
}

export function Switch({
  on,
  onToggle,
  label,
  small = false,
}: {
  on: boolean;
  onToggle: () => void;
  label: string;
  small?: boolean;
}) {
  const pill = small ? 'h-5 w-9' : 'h-6 w-11';
  const knob = small ? 'h-4 w-4' : 'h-5 w-5';
  const shift = small ? 'translate-x-4' : 'translate-x-5';
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={onToggle}
      className={
        `relative shrink-0 rounded-full transition-colors duration-200 ${pill} ` +
        (on ? 'bg-accent shadow-[0_0_8px] shadow-accent/20' : 'bg-surface-active')
      }
    >
      <span
        className={
          `absolute top-0.5 left-0.5 rounded-full transition-all duration-200 ${knob} ` +
          (on ? `${shift} bg-on-accent` : 'translate-x-0 bg-accent')
        }
      />
    </button>
  );
}

/** Label and description on the left, a control (a switch by default) on the right. */
export function SettingRow({
  label,
  description,
  children,
}: {
  label: string;
  description: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="flex items-center justify-between gap-4 rounded-lg bg-bg/50 px-4 py-3">
      <div className="min-w-0">
        <div className="text-xs font-medium text-text-secondary">{label}</div>
        <div className="mt-0.5 text-[10px] text-text-muted">{description}</div>
      </div>
      {children}
    </div>
  );
}

export function SwitchRow({
  label,
  description,
  on,
  onToggle,
}: {
  label: string;
  description: string;
  on: boolean;
  onToggle: () => void;
}) {
  return (
    <SettingRow label={label} description={description}>
      <Switch on={on} onToggle={onToggle} label={label} />
    </SettingRow>
  );
}

/** The small upper-case label above a control. */
export function FieldLabel({ children, htmlFor }: { children: ReactNode; htmlFor?: string }) {
  return (
    <label htmlFor={htmlFor} className="text-[11px] font-medium tracking-wider text-text-muted uppercase">
      {children}
    </label>
  );
}

export function Badge({ tone, children, dot = false }: { tone: 'success' | 'error'; children: ReactNode; dot?: boolean }) {
  const colours = tone === 'success' ? 'bg-success/10 text-success' : 'bg-error/10 text-error';
  return (
    <span className={`inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-[10px] font-medium ${colours}`}>
      {dot && <span className="h-1.5 w-1.5 rounded-full bg-current" />}
      {children}
    </span>
  );
}

export function ErrorLine({ children }: { children: ReactNode }) {
  return <div className="rounded-md bg-error/5 px-2 py-1 text-[10px] break-words text-error/80">{children}</div>;
}

/** A rounded box of equal buttons, one selected. */
export function Segmented<T extends string>({
  options,
  labels,
  value,
  onChange,
  label,
}: {
  options: readonly T[];
  labels: Record<string, string>;
  value: string;
  onChange: (v: T) => void;
  label: string;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="flex shrink-0 gap-1 rounded-lg border border-border bg-surface-hover/50 p-0.5">
      {options.map((o) => (
        <button
          key={o}
          type="button"
          role="radio"
          aria-checked={o === value}
          onClick={() => onChange(o)}
          className={
            'rounded-md px-2.5 py-1 text-[11px] font-medium transition-colors ' +
            (o === value ? 'bg-accent text-on-accent shadow-sm' : 'text-text-muted hover:text-text-secondary')
          }
        >
          {labels[o]}
        </button>
      ))}
    </div>
  );
}

export const inputClass =
  'w-full rounded-lg border border-border bg-bg px-3 py-2 text-sm text-text-primary placeholder:text-text-muted ' +
  'outline-none transition-colors focus:border-border-focus';
