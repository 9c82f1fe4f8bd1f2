import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { Check, Clock, Search, Trash2, X } from 'lucide-react';
import { commands } from '../../bridge';
import {
  allShownSelected,
  batchDialogLead,
  batchDialogTitle,
  countLine,
  filterIndexed,
  formatMonthDay,
  formatTimeOfDay,
  groupByDate,
  indexConversations,
  selectAllToggle,
  toggleSelected,
  withoutIds,
  type ConversationRow,
  type GroupLabel,
} from '../../lib/history-groups';
import { afterNextPaint, takePreload, useKeptState } from '../../lib/kept-state';
import { useChatStore } from '../../stores/chatStore';
import { ConfirmDialog, Strong } from '../ConfirmDialog';
import { HISTORY_KEY } from '../preload';
import { ClearAllButton, RefreshButton } from '../HeaderButtons';
import { Spinner } from '../Spinner';
import { useVirtualWindow } from '../useVirtualWindow';

type Item =
  | { kind: 'head'; label: GroupLabel; first: boolean }
  | { kind: 'row'; row: ConversationRow; dated: boolean };

// Fixed heights, so a long list can be drawn only where it is on screen.
const HEAD_FIRST = 24;
const HEAD = 48;
const ROW = 41;

export function HistoryView({ onNavigateToChat }: { onNavigateToChat: () => void }) {
  // The list of the last showing is drawn at once and refreshed behind it; only a first showing
  // (or "Refresh") waits with the spinner.
  const [conversations, setConversations, kept] = useKeptState<ConversationRow[]>(HISTORY_KEY, []);
  const [loading, setLoading] = useState(!kept);
  const [search, setSearch] = useState('');
  // The field shows every key at once; the list follows as soon as it can, so typing never waits
  // for a long list to be filtered and drawn.
  const query = useDeferredValue(search);
  const [selected, setSelected] = useState<string[]>([]);
  const [clearOpen, setClearOpen] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  const [batchOpen, setBatchOpen] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  // Deletions made while a load runs: the list is read beside the deletions, so its answer can
  // still hold what they removed, and they are applied to it again.
  const running = useRef(new Set<{ cleared: boolean; deleted: string[] }>());
  const forget = (ids: string[] | 'all') => {
    for (const load of running.current) {
      if (ids === 'all') load.cleared = true;
      else load.deleted.push(...ids);
    }
  };

  const load = useCallback(async (behind = false) => {
    if (!behind) setLoading(true);
    const changes = { cleared: false, deleted: [] as string[] };
    running.current.add(changes);
    try {
      // The list may be loading since the window was shown: its answer is this load's.
      const got = await (takePreload<ConversationRow[]>(HISTORY_KEY) ?? commands.getConversations());
      setConversations(changes.cleared ? [] : withoutIds(got, changes.deleted));
    } catch (err) {
      console.error('Failed to load conversations:', err);
    }
    running.current.delete(changes);
    setLoading(false);
  }, [setConversations]);

  useEffect(() => {
    if (!kept) {
      void load();
      return;
    }
    return afterNextPaint(() => void load(true));
  }, [load, kept]);

  const index = useMemo(() => indexConversations(conversations), [conversations]);
  const shown = useMemo(() => filterIndexed(index, query), [index, query]);
  const items = useMemo(() => {
    const out: Item[] = [];
    groupByDate(shown.rows, new Date(), (_row, i) => shown.times[i]).forEach((g, i) => {
      out.push({ kind: 'head', label: g.label, first: i === 0 });
      const dated = g.label === 'This Month' || g.label === 'Older';
      for (const row of g.conversations) out.push({ kind: 'row', row, dated });
    });
    return out;
  }, [shown]);
  const heights = useMemo(() => items.map((it) => (it.kind === 'row' ? ROW : it.first ? HEAD_FIRST : HEAD)), [items]);
  const win = useVirtualWindow(heights, scroller, listRef);

  const searching = query !== '';
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const selectionMode = selected.length > 0;
  const everyShownSelected = allShownSelected(shown.rows, selected);

  const open = async (row: ConversationRow) => {
    try {
      const messages = await commands.getMessages(row.id);
      const chat = useChatStore.getState();
      chat.setConversationId(row.id);
      chat.setConversationTitle(row.title);
      chat.setMessages(messages.map(({ id, role, content }) => ({ id, role, content })));
      void chat.loadConversationTokens(row.id);
      onNavigateToChat();
    } catch (err) {
      console.error('Failed to load messages:', err);
    }
  };

  const confirmClear = async () => {
    try {
      await commands.clearAllConversations();
      forget('all');
      setConversations([]);
      setSelected([]);
      setClearOpen(false);
    } catch (err) {
      console.error('Failed to clear conversations:', err);
    }
  };

  const confirmSingle = async () => {
    const id = pendingDelete;
    if (id === null) return;
    try {
      await commands.deleteConversation(id);
      forget([id]);
      setConversations((list) => withoutIds(list, [id]));
      setSelected((sel) => sel.filter((s) => s !== id));
    } catch (err) {
      console.error('Failed to delete conversation:', err);
    }
    setPendingDelete(null);
  };

  const confirmBatch = async () => {
    const ids = selected;
    try {
      await commands.deleteConversationsBatch(ids);
      forget(ids);
      setConversations((list) => withoutIds(list, ids));
      setSelected([]);
    } catch (err) {
      console.error('Failed to delete selected conversations:', err);
    }
    setBatchOpen(false);
  };

  const n = selected.length;
  return (
    <div ref={scroller} className="h-full overflow-y-auto">
      <div className="px-6 py-8">
        <div className="mb-6 flex items-start justify-between gap-4">
          <div>
            <h1 className="gradient-text text-xl font-bold">History</h1>
            <p className="mt-0.5 text-xs text-text-muted">{countLine(shown.rows.length, conversations.length, searching)}</p>
          </div>
          {conversations.length > 0 && (
            <div className="flex shrink-0 gap-2">
              <RefreshButton onClick={() => void load()} />
              <ClearAllButton onClick={() => setClearOpen(true)} />
            </div>
          )}
        </div>

        {!loading && conversations.length > 0 && (
          <div className="relative mb-5">
            <Search className="pointer-events-none absolute top-1/2 left-3 h-3.5 w-3.5 -translate-y-1/2 text-text-muted" />
            <input
              type="text"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder="Search conversations…"
              aria-label="Search conversations"
              className="w-full rounded-lg border border-border bg-transparent py-2 pr-8 pl-9 text-xs text-text-primary outline-none placeholder:text-text-muted focus:border-border-focus"
            />
            {search && (
              <button
                type="button"
                aria-label="Clear search"
                onClick={() => setSearch('')}
                className="absolute top-1/2 right-2 -translate-y-1/2 rounded p-1 text-text-muted hover:text-text-secondary"
              >
                <X className="h-3 w-3" />
              </button>
            )}
          </div>
        )}

        {selectionMode && (
          <div className="mb-4 flex items-center gap-3 rounded-lg border border-border bg-surface/80 px-3 py-2">
            <button
              type="button"
              onClick={() => setSelected(selectAllToggle(shown.rows, selected))}
              className="text-[11px] font-medium text-accent"
            >
              {everyShownSelected ? 'Deselect All' : 'Select All'}
            </button>
            <span className="text-[11px] text-text-muted">{n} selected</span>
            <span className="flex-1" />
            <button type="button" onClick={() => setSelected([])} className="text-[11px] text-text-muted hover:text-text-secondary">
              Cancel
            </button>
            <button
              type="button"
              onClick={() => setBatchOpen(true)}
              className="rounded-md bg-error/10 px-2.5 py-1 text-[11px] font-medium text-error hover:bg-error/20"
            >
              Delete {n}
            </button>
          </div>
        )}

        {loading ? (
          <div className="flex justify-center py-16">
            <Spinner />
          </div>
        ) : conversations.length === 0 ? (
          <div className="flex flex-col items-center py-16 text-center">
            <div className="mb-4 flex h-14 w-14 items-center justify-center rounded-2xl bg-surface-hover">
              <Clock className="h-6 w-6 text-text-muted" strokeWidth={1.5} />
            </div>
            <p className="text-sm text-text-secondary">No conversations yet</p>
            <p className="mt-1 text-[11px] text-text-muted">Start chatting to see your history here</p>
          </div>
        ) : searching && shown.rows.length === 0 ? (
          <div className="flex flex-col items-center py-16 text-center">
            <p className="text-sm text-text-secondary">No matches</p>
            <p className="mt-1 max-w-full truncate text-[11px] text-text-muted">No conversations match “{query}”</p>
          </div>
        ) : (
          <div
            ref={listRef}
            data-testid="history-list"
            aria-busy={query !== search}
            style={{ paddingTop: win.before, paddingBottom: win.after }}
          >
            {items.slice(win.start, win.end).map((it) =>
              it.kind === 'head' ? (
                <GroupHeading key={`h-${it.label}`} label={it.label} first={it.first} />
              ) : (
                <HistoryRow
                  key={it.row.id}
                  row={it.row}
                  dated={it.dated}
                  selected={selectedSet.has(it.row.id)}
                  selectionMode={selectionMode}
                  onToggle={() => setSelected((sel) => toggleSelected(sel, it.row.id))}
                  onOpen={() => (selectionMode ? setSelected((sel) => toggleSelected(sel, it.row.id)) : void open(it.row))}
                  onDelete={() => setPendingDelete(it.row.id)}
                />
              ),
            )}
          </div>
        )}
      </div>

      <ConfirmDialog
        open={clearOpen}
        variant="danger"
        title="Clear all conversations?"
        description={
          <>
            <p>
              All conversations and their messages will be <Strong>permanently deleted</Strong>.
            </p>
            <p>
              Your <Strong>token usage data is preserved</Strong> and will remain visible on the Usage page.
            </p>
          </>
        }
        confirmLabel="Delete All"
        cancelLabel="Keep"
        onConfirm={() => void confirmClear()}
        onCancel={() => setClearOpen(false)}
      />
      <ConfirmDialog
        open={pendingDelete !== null}
        variant="danger"
        title="Delete this conversation?"
        description={
          <>
            <p>
              This conversation and its messages will be <Strong>permanently deleted</Strong>.
            </p>
            <p>
              Token usage from this conversation is <Strong>preserved</Strong>.
            </p>
          </>
        }
        confirmLabel="Delete"
        onConfirm={() => void confirmSingle()}
        onCancel={() => setPendingDelete(null)}
      />
      <ConfirmDialog
        open={batchOpen}
        variant="danger"
        title={batchDialogTitle(n)}
        description={
          <>
            <p>
              {batchDialogLead(n)} <Strong>permanently deleted</Strong>.
            </p>
            <p>
              Token usage from these conversations is <Strong>preserved</Strong>.
            </p>
          </>
        }
        confirmLabel={`Delete ${n}`}
        onConfirm={() => void confirmBatch()}
        onCancel={() => setBatchOpen(false)}
      />
    </div>
  );
}

function GroupHeading({ label, first }: { label: GroupLabel; first: boolean }) {
  return (
    <div className={'flex items-center gap-3 ' + (first ? 'h-6' : 'h-12 pt-6')}>
      <span className="text-[11px] font-semibold tracking-wider whitespace-nowrap text-text-muted uppercase">{label}</span>
      <span className="h-px flex-1 bg-border/50" />
    </div>
  );
}

function HistoryRow({
  row,
  dated,
  selected,
  selectionMode,
  onToggle,
  onOpen,
  onDelete,
}: {
  row: ConversationRow;
  dated: boolean;
  selected: boolean;
  selectionMode: boolean;
  onToggle: () => void;
  onOpen: () => void;
  onDelete: () => void;
}) {
  const box = selected
    ? 'border-accent bg-accent'
    : selectionMode
      ? 'border-text-muted/40'
      : 'border-text-muted/40 opacity-0 group-hover:opacity-100';
  return (
    <div
      data-testid="history-row"
      data-id={row.id}
      className={
        'group mb-px flex h-10 items-center gap-3 rounded-lg px-3 transition-colors hover:bg-surface-hover ' +
        (selected ? 'bg-surface-hover' : '')
      }
    >
      <button
        type="button"
        role="checkbox"
        aria-checked={selected}
        aria-label={`Select ${row.title}`}
        onClick={onToggle}
        className={`flex h-[18px] w-[18px] shrink-0 items-center justify-center rounded border-[1.5px] transition-all ${box}`}
      >
        {selected && <Check className="h-3 w-3 text-on-accent" strokeWidth={3} />}
      </button>
      <button
        type="button"
        onClick={onOpen}
        title={row.title}
        className="min-w-0 flex-1 truncate text-left text-[13px] font-medium text-text-primary transition-colors group-hover:text-accent"
      >
        {row.title}
      </button>
      <span className="max-w-[120px] shrink-0 truncate rounded-md bg-accent-muted px-1.5 py-0.5 text-[10px] text-accent">{row.provider}</span>
      <span className="hidden max-w-[120px] shrink-0 truncate text-[10px] text-text-muted sm:block">{row.model}</span>
      <span className="w-[72px] shrink-0 text-right text-[10px] text-text-muted tabular-nums">
        {dated ? formatMonthDay(row.updated_at) : formatTimeOfDay(row.updated_at)}
      </span>
      <button
        type="button"
        title="Delete"
        aria-label="Delete"
        onClick={onDelete}
        className="shrink-0 rounded p-1 text-text-muted opacity-0 transition-all group-hover:opacity-100 hover:text-error focus:opacity-100"
      >
        <Trash2 className="h-3.5 w-3.5" strokeWidth={1.75} />
      </button>
    </div>
  );
}
