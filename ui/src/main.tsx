// Start-up: stores exist at import, console forwarding and the log echo are installed, the copy
// handler is set, then the root view for this window's label is mounted.
import { lazy, StrictMode, Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { windowLabel } from './bridge';
import { attachLogEcho, handleCopy, installConsoleForwarding } from './bootstrap';
import { ErrorBoundary } from './ErrorBoundary';
import { OverlayApp } from './overlay/OverlayApp';
import './stores/chatStore';
import './stores/settingsStore';
import './stores/providers';

installConsoleForwarding();
void attachLogEcho();
document.addEventListener('copy', handleCopy);

// The main window's views come in a chunk of their own, so the overlay's first load stays small.
const MainApp = lazy(() => import('./main/MainApp'));
const Root = windowLabel() === 'overlay' ? OverlayApp : MainApp;

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>
      <Suspense fallback={null}>
        <Root />
      </Suspense>
    </ErrorBoundary>
  </StrictMode>,
);
