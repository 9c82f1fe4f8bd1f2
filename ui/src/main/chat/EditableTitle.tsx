import { useEffect, useRef, useState } from 'react';

export function EditableTitle({ title, onSave }: { title: string; onSave: (title: string) => Promise<unknown> }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(title);
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const busy = useRef(false);

  useEffect(() => setText(title), [title]);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);

  const save = async () => {
    if (busy.current) return;
    const next = text.trim();
    if (!next || next === title) {
      setText(title);
      setEditing(false);
      return;
    }
    busy.current = true;
    setSaving(true);
    try {
      await onSave(next);
    } catch {
      setText(title);
    }
    busy.current = false;
    setSaving(false);
    setEditing(false);
  };

  if (!editing) {
    return (
      <h1
        title={title}
        onClick={() => setEditing(true)}
        className="min-w-0 cursor-text truncate text-sm font-semibold text-text-primary"
      >
        {title}
      </h1>
    );
  }
  return (
    <input
      ref={input}
      autoFocus
      aria-label="Conversation title"
      value={text}
      maxLength={100}
      disabled={saving}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => void save()}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          void save();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          setText(title);
          setEditing(false);
        }
      }}
      className="min-w-0 flex-1 rounded border border-accent bg-surface px-1.5 py-0.5 text-sm font-semibold text-text-primary outline-none"
    />
  );
}
