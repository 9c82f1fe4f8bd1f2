// The page's root view.
export function App() {
  return <main className="flex h-full items-center justify-center">PimVorra</main>;
}
