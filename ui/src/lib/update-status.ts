// Texts of the update banner and of the General section's update row.

export interface UpdateInfo {
  version: string;
  body: string | null;
  date: string | null;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
}

export function downloadPercent(p: DownloadProgress | null): number {
  return p && p.total > 0 ? Math.round((p.downloaded / p.total) * 100) : 0;
}

/** "Downloading v1.2.0… 40%"; before the size is known nothing follows the blank. */
export function downloadingText(version: string, p: DownloadProgress | null): string {
  const known = p !== null && p.total > 0;
  return `Downloading v${version}… ${known ? `${downloadPercent(p)}%` : ""}`;
}

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "up-to-date" | "error";

export interface UpdateRow {
  description: string;
  tone: "muted" | "accent" | "success" | "error";
  button: "Check Now" | "Checking…" | "Update Now";
  disabled: boolean;
}

export function updateRow(status: UpdateStatus, version: string | null, percent: number): UpdateRow {
  switch (status) {
    case "checking":
      return { description: "Checking for updates…", tone: "muted", button: "Checking…", disabled: true };
    case "available":
      return { description: `v${version ?? ""} available!`, tone: "accent", button: "Update Now", disabled: false };
    case "downloading":
      return { description: `Downloading… ${percent}%`, tone: "muted", button: "Check Now", disabled: true };
    case "up-to-date":
      return { description: "You're up to date", tone: "success", button: "Check Now", disabled: false };
    case "error":
      return { description: "Check failed", tone: "error", button: "Check Now", disabled: false };
    default:
      return { description: "Check for the latest version", tone: "muted", button: "Check Now", disabled: false };
  }
}
