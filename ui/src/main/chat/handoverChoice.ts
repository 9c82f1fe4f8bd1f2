// The chat page's provider and model after a hand-over from the overlay. The page's choice follows
// the saved defaults when they change; a hand-over makes its provider and model the saved
// defaults, which changes nothing when the overlay's were the saved ones already while the page
// had chosen another. Each hand-over is counted here, so the page switches to it either way.
import { create } from 'zustand';

interface HandoverChoice {
  count: number;
  provider: string;
  model: string;
}

export const useHandoverChoice = create<HandoverChoice>()(() => ({ count: 0, provider: '', model: '' }));

export function noteHandoverChoice(provider: string, model: string): void {
  useHandoverChoice.setState((s) => ({ count: s.count + 1, provider, model }));
}
