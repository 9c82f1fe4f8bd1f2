// The loads of the history and usage pages, started when the main window is first shown, so that
// their first showing can draw what is loaded instead of waiting: their lists (10,000
// conversations, a report of 100,000 usage rows) take a few hundred milliseconds to read, deliver
// and parse, and the window spends its first moments on the chat page anyway.
import { commands, listen } from '../bridge';
import { dropPreloads, preload } from '../lib/kept-state';
import type { UsageRange } from '../lib/usage-report';
import type { Conversation, UsageByProvider, UsagePerConversation, UsageSummary } from '../types';

export const HISTORY_KEY = 'history.conversations';
export const USAGE_KEY = 'usage.report';

/** The usage page's report of one range. */
export interface UsageReport {
  range: UsageRange;
  summary: UsageSummary | null;
  providers: UsageByProvider[];
  conversations: UsagePerConversation[];
}

/** The three reports of `range`, asked for together. */
export async function loadUsageReport(range: UsageRange, from?: string, to?: string): Promise<UsageReport> {
  const [summary, providers, conversations] = await Promise.all([
    commands.getUsageSummary(from, to),
    commands.getUsageByProvider(from, to),
    commands.getUsagePerConversation(from, to),
  ]);
  return { range, summary, providers, conversations };
}

/** Starts what the history and the usage page load first (the usage page starts on "All time"). */
export function preloadPages(): void {
  preload<Conversation[]>(HISTORY_KEY, () => commands.getConversations());
  preload<UsageReport>(USAGE_KEY, () => loadUsageReport('all'));
}

/**
 * Drops preloaded lists not yet drawn whenever the stored data changes under them (an answer
 * stored by either window, conversations deleted). Gives the function that stops watching.
 */
export function watchPreloadedData(): () => void {
  const stops = [listen('chat:done', dropPreloads), listen('conversations:deleted', dropPreloads)];
  return () => stops.forEach((stop) => void stop.then((unlisten) => unlisten()));
}
