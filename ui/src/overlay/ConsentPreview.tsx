// What a consent request says it will do, as both windows' boxes show it. Its first line names the
// action and its target; the lines under it (the text a paste types) are shown one line each, as
// they come, in a fixed-width font with their spaces kept, so the user reads exactly what runs.
export function ConsentPreview({ text }: { text: string }) {
  const [action, ...lines] = text.split('\n');
  return (
    <>
      {action}
      {lines.map((line, i) => (
        <span key={i} data-view="consent-line" className="mt-0.5 block font-mono whitespace-pre-wrap">
          {line}
        </span>
      ))}
    </>
  );
}
