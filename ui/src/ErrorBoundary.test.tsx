import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';

let thrown: unknown;
function Failing() {
  if (thrown !== undefined) throw thrown;
  return <p>all well</p>;
}

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => {
  vi.restoreAllMocks();
  thrown = undefined;
});

describe('ErrorBoundary', () => {
  test.each([
    ['an Error', new Error('disk full'), 'disk full'],
    ['an object with a message', { message: 'bad state', code: 3 }, 'bad state'],
    ['an Error without a message', new TypeError(''), 'TypeError'],
    ['an object without a message', { code: 3 }, '[object Object]'],
    ['a text', 'plain text thrown', 'plain text thrown'],
    ['a number', 42, '42'],
  ])('a render failure by %s shows its text, and Retry renders the views again', async (_, failure, text) => {
    thrown = failure;
    render(
      <ErrorBoundary>
        <Failing />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading')).toHaveTextContent('Something went wrong');
    expect(screen.getByRole('alert').querySelector('pre')?.textContent).toBe(text);
    thrown = undefined;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(screen.getByText('all well')).toBeInTheDocument();
  });
});
