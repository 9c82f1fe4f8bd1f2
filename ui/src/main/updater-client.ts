// The updater's page client, loaded on demand at the first update check.
import { listen, updater } from '../bridge';

export interface OfferedUpdate {
  rid: number;
  version: string;
  body?: string | null;
  date?: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export function check(): Promise<OfferedUpdate | null> {
  return updater.check() as Promise<OfferedUpdate | null>;
}

let nextChannel = 1;

/** Downloads and installs `update`, handing each download event of this call to `onEvent`. */
export async function downloadAndInstall(update: OfferedUpdate, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = nextChannel++;
  const unlisten = await listen('updater://progress', (payload) => {
    if (payload && payload.onEvent === channel) onEvent(payload as DownloadEvent);
  });
  try {
    await updater.downloadAndInstall({ rid: update.rid, onEvent: channel });
  } finally {
    void unlisten();
  }
}
