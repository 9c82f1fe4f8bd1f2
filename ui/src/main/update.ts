// Update check and install, shared by the banner and the General section. The updater client and
// the restart client are loaded only when first needed, so the page's start-up script does not
// carry them.
import type { UpdateInfo } from '../lib/update-status';

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const { check } = await import('./updater-client');
  const found = await check();
  if (!found) return null;
  return { version: found.version, body: found.body ?? null, date: found.date ?? null };
}

/** Checks again, downloads and installs the offer, then restarts; nothing when none is offered. */
export async function installUpdate(onProgress: (downloaded: number, total: number) => void): Promise<void> {
  const [{ check, downloadAndInstall }, { relaunch }] = await Promise.all([
    import('./updater-client'),
    import('./restart-client'),
  ]);
  const update = await check();
  if (!update) return;
  let received = 0;
  let total = 0;
  await downloadAndInstall(update, (e) => {
    if (e.event === 'Started') total = e.data.contentLength ?? 0;
    else if (e.event === 'Progress') {
      received += e.data.chunkLength;
      onProgress(received, total);
    }
  });
  await relaunch();
}
