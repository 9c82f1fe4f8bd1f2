export function OverlayApp() {
  return <div className="overlay-glass">PimVorra</div>;
}
