// Start-up: stores exist at import, console forwarding and the log echo are installed, the copy
// handler is set, then the root view for this window's label is mounted.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { windowLabel } from './bridge';
import { attachLogEcho, handleCopy, installConsoleForwarding } from './bootstrap';
import { ErrorBoundary } from './ErrorBoundary';
import { OverlayApp } from './overlay/OverlayApp';
import { MainApp } from './main/MainApp';
import './stores/chatStore';
import './stores/settingsStore';
import './stores/providers';

installConsoleForwarding();
void attachLogEcho();
document.addEventListener('copy', handleCopy);

const Root = windowLabel() === 'overlay' ? OverlayApp : MainApp;

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>
      <Root />
    </ErrorBoundary>
  </StrictMode>,
);
