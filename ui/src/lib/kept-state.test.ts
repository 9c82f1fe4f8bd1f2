import { afterEach, describe, expect, it, vi } from 'vitest';
import { whenVisible } from './kept-state';

describe('whenVisible', () => {
  let state: DocumentVisibilityState = 'hidden';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
  const become = (next: DocumentVisibilityState) => {
    state = next;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  afterEach(() => {
    state = 'hidden';
  });

  it('waits while the window is hidden and runs once when it is shown', () => {
    const fn = vi.fn();
    whenVisible(fn);
    become('hidden');
    expect(fn).not.toHaveBeenCalled();
    become('visible');
    become('hidden');
    become('visible');
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it('runs at once in a visible window, and never once cancelled', () => {
    const now = vi.fn();
    state = 'visible';
    whenVisible(now);
    expect(now).toHaveBeenCalledTimes(1);
    state = 'hidden';
    const cancelled = vi.fn();
    whenVisible(cancelled)();
    become('visible');
    expect(cancelled).not.toHaveBeenCalled();
  });
});
