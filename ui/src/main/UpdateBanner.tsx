import { useState } from 'react';
import { Download } from 'lucide-react';
import { downloadingText, downloadPercent, type DownloadProgress, type UpdateInfo } from '../lib/update-status';
import { installUpdate } from './update';

export function UpdateBanner({ update, onDismiss }: { update: UpdateInfo; onDismiss: () => void }) {
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const known = progress !== null && progress.total > 0;

  const start = () => {
    setInstalling(true);
    installUpdate((downloaded, total) => setProgress({ downloaded, total })).catch((err: unknown) => {
      console.error('Update install failed:', err);
      setInstalling(false);
      setProgress(null);
    });
  };

  return (
    <div
      role="status"
      data-testid="update-banner"
      className="relative flex shrink-0 items-center justify-between gap-3 border-b border-accent/20 bg-accent-muted/40 px-4 py-2"
    >
      <div className="flex min-w-0 items-center gap-2">
        <Download className="h-4 w-4 shrink-0 text-accent" strokeWidth={1.75} />
        <p className="truncate text-xs text-text-secondary">
          {installing ? (
            downloadingText(update.version, progress)
          ) : (
            <>
              PimVorra <strong className="font-semibold text-text-primary">v{update.version}</strong> is available
              {update.body ? ` — ${update.body}` : ''}
            </>
          )}
        </p>
      </div>
      {!installing && (
        <div className="flex shrink-0 items-center gap-2">
          <button
            type="button"
            onClick={start}
            className="rounded-md bg-accent px-3 py-1 text-[11px] font-medium text-on-accent transition-colors hover:bg-accent-hover"
          >
            Update Now
          </button>
          <button
            type="button"
            onClick={onDismiss}
            className="px-2 py-1 text-[11px] text-text-muted transition-colors hover:text-text-secondary"
          >
            Later
          </button>
        </div>
      )}
      {installing && known && (
        <div
          data-testid="update-progress"
          className="absolute bottom-0 left-0 h-0.5 bg-accent transition-[width] duration-300"
          style={{ width: `${downloadPercent(progress)}%` }}
        />
      )}
    </div>
  );
}
