// TypingIndicator: three pulsing dots while an answer is awaited.
import type { CSSProperties } from 'react';

const DOTS = [
  { base: 1, delay: '0s' },
  { base: 0.6, delay: '0.2s' },
  { base: 0.35, delay: '0.4s' },
];

export function TypingIndicator() {
  return (
    <div className="flex items-center gap-1.5 py-2" aria-label="Waiting for the answer" role="status">
      {DOTS.map((d) => (
        <span
          key={d.delay}
          className="typing-dot h-1.5 w-1.5 rounded-full bg-text-primary"
          style={{ '--dot-base': d.base, opacity: d.base, animationDelay: d.delay } as CSSProperties}
        />
      ))}
    </div>
  );
}
