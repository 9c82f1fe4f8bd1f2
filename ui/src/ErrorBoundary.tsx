// The error boundary around the root view: a failure while rendering shows a panel with the
// message and "Retry", which renders the views anew.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  hasError: boolean;
  error: string;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { hasError: false, error: '' };

  static getDerivedStateFromError(error: unknown): State {
    // A thrown object's message when it has one (an Error or not), otherwise its text form.
    const message = typeof error === 'object' && error !== null ? (error as { message?: unknown }).message : undefined;
    const text = message === undefined || message === null ? '' : String(message);
    return { hasError: true, error: text || String(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('[ErrorBoundary]', error, info.componentStack);
  }

  render() {
    if (!this.state.hasError) return this.props.children;
    return (
      <div
        role="alert"
        style={{
          height: '100%',
          padding: '2rem',
          background: '#0a0a0f',
          color: '#ef4444',
          fontFamily: 'monospace',
          fontSize: 14,
          boxSizing: 'border-box',
        }}
      >
        <h2 style={{ color: '#e2e8f0', marginBottom: '1rem' }}>Something went wrong</h2>
        <pre style={{ whiteSpace: 'pre-wrap', opacity: 0.8 }}>{this.state.error}</pre>
        <button
          type="button"
          onClick={() => this.setState({ hasError: false, error: '' })}
          style={{
            marginTop: '1rem',
            padding: '0.5rem 1rem',
            background: '#6366f1',
            color: 'white',
            border: 'none',
            borderRadius: 8,
            cursor: 'pointer',
          }}
        >
          Retry
        </button>
      </div>
    );
  }
}
