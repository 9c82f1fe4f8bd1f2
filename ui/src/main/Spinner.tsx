/** The ring that spins while a list or report loads. */
export function Spinner({ size = 20, className = '' }: { size?: number; className?: string }) {
  return (
    <div
      role="status"
      aria-label="Loading"
      style={{ width: size, height: size }}
      className={'animate-spin rounded-full border-2 border-accent/20 border-t-accent ' + className}
    />
  );
}
