import {
  Fragment,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type Dispatch,
  type ReactNode,
  type SetStateAction,
} from 'react';
import { BarChart3, ChevronRight, ExternalLink, Info, Search } from 'lucide-react';
import { commands, opener } from '../../bridge';
import {
  capitalizeWords,
  dashboardsFor,
  formatCount,
  formatDetailTime,
  formatTokens,
  formatUsageDate,
  nextSort,
  pageRows,
  rangeBounds,
  searchRows,
  sortRows,
  totalPages,
  type SortState,
  type UsageRange,
} from '../../lib/usage-report';
import type { TokenUsageRecord, UsageByProvider, UsagePerConversation, UsageSummary } from '../../types';
import { afterNextPaint, takePreload, useKeptState } from '../../lib/kept-state';
import { loadUsageReport, USAGE_KEY, type UsageReport } from '../preload';
import { ConfirmDialog, Strong } from '../ConfirmDialog';
import { ClearAllButton, RefreshButton } from '../HeaderButtons';
import { Segmented } from '../settings/parts';
import { Spinner } from '../Spinner';

type ProviderRow = UsageByProvider;
type ConversationRow = UsagePerConversation;
type UsageRecord = TokenUsageRecord;

type ProviderKey = 'input_tokens' | 'output_tokens' | 'total_tokens' | 'request_count';
type ConversationKey = ProviderKey | 'last_active';

const ZERO: UsageSummary = { input_tokens: 0, output_tokens: 0, total_tokens: 0, request_count: 0 };
// Request counts in the tables are the plain number: no abbreviation, no digit grouping.
const plainCount = (n: number | undefined) => String(n ?? 0);
const RANGE_IDS: readonly UsageRange[] = ['7d', '30d', 'all'];
const RANGE_LABELS: Record<UsageRange, string> = { '7d': 'Last 7 days', '30d': 'Last 30 days', all: 'All time' };
const INITIAL_RANGE: UsageRange = 'all';

// The three reports of one range, replaced together.
type Report = UsageReport;

export function UsageView() {
  const [range, setRange] = useState<UsageRange>(INITIAL_RANGE);
  // The report of the last showing is drawn at once and loaded again behind it, when it is of the
  // range a showing starts with; otherwise the page waits for its reports with the spinner.
  const [report, setReport, kept] = useKeptState<Report>(USAGE_KEY, {
    range: INITIAL_RANGE,
    summary: null,
    providers: [],
    conversations: [],
  });
  const [behind] = useState(kept && report.range === INITIAL_RANGE);
  const [loading, setLoading] = useState(!behind);
  const { summary, providers, conversations } = report;
  const [clearOpen, setClearOpen] = useState(false);
  const [providerSearch, setProviderSearch] = useState('');
  const [conversationSearch, setConversationSearch] = useState('');
  // The tables' sorts and the open conversation live here, not in the tables: the spinner of a
  // load unmounts the tables, and a refresh keeps them.
  const [providerSort, setProviderSort] = useState<SortState<ProviderKey>>({ key: 'total_tokens', ascending: false });
  const [conversationSort, setConversationSort] = useState<SortState<ConversationKey>>({ key: 'last_active', ascending: false });
  const detail = useConversationDetail();
  // Every load and every clear takes the next number; only answers of the latest one are taken,
  // so a load that was running when the records were deleted never brings them back.
  const loadSeq = useRef(0);

  const load = useCallback(async (r: UsageRange, quietly = false) => {
    const seq = ++loadSeq.current;
    if (!quietly) setLoading(true);
    const bounds = rangeBounds(r);
    try {
      // The reports of "All time" may be loading since the window was shown.
      const early = r === INITIAL_RANGE ? takePreload<Report>(USAGE_KEY) : undefined;
      const got = await (early ?? loadUsageReport(r, bounds?.fromDate, bounds?.toDate));
      if (seq === loadSeq.current) setReport(got);
    } catch (err) {
      console.error('Failed to load usage:', err);
    }
    if (seq === loadSeq.current) setLoading(false);
  }, []);

  const firstLoad = useRef(true);
  useEffect(() => {
    const quietly = firstLoad.current && behind;
    firstLoad.current = false;
    if (!quietly) {
      void load(range);
      return;
    }
    return afterNextPaint(() => void load(range, true));
  }, [range, load, behind]);

  const confirmClear = async () => {
    try {
      await commands.clearAllTokenUsage();
      ++loadSeq.current;
      setLoading(false);
      setReport({ range, summary: { ...ZERO }, providers: [], conversations: [] });
      detail.close();
      setProviderSearch('');
      setConversationSearch('');
      setClearOpen(false);
    } catch (err) {
      console.error('Failed to clear usage:', err);
    }
  };

  const s = summary ?? ZERO;
  const dashboards = dashboardsFor(providers);
  return (
    <div className="h-full overflow-y-auto">
      <div className="px-6 py-8">
        <div className="mb-6 flex flex-wrap items-start justify-between gap-4">
          <div>
            <h1 className="gradient-text text-xl font-bold">Token Usage</h1>
            <p className="mt-0.5 text-xs text-text-muted">Track your API token consumption across providers</p>
          </div>
          <div className="flex items-center gap-2">
            <Segmented label="Range" options={RANGE_IDS} labels={RANGE_LABELS} value={range} onChange={setRange} />
            <RefreshButton onClick={() => void load(range)} />
            {providers.length > 0 && (
              <ClearAllButton onClick={() => setClearOpen(true)} />
            )}
          </div>
        </div>

        {loading ? (
          <div className="flex justify-center py-16">
            <Spinner />
          </div>
        ) : (
          <div className="space-y-6">
            <div className="grid grid-cols-2 gap-3 lg:grid-cols-4">
              <StatCard label="Total Tokens" value={formatTokens(s.total_tokens)} accent />
              <StatCard label="Input Tokens" value={formatTokens(s.input_tokens)} />
              <StatCard label="Output Tokens" value={formatTokens(s.output_tokens)} />
              <StatCard label="API Requests" value={formatTokens(s.request_count)} />
            </div>
            <p className="flex items-start gap-2 text-[11px] leading-relaxed text-text-muted">
              <Info className="mt-px h-3.5 w-3.5 shrink-0" strokeWidth={1.75} />
              These numbers are tracked locally by PimVorra and may differ slightly from your provider dashboard. For
              authoritative billing data, use the dashboard links below.
            </p>
            {dashboards.length > 0 && (
              <div className="flex flex-wrap gap-2">
                {dashboards.map((d) => (
                  <button
                    key={d.id}
                    type="button"
                    onClick={() => void opener.openUrl(d.url).catch(() => {})}
                    className="flex items-center gap-1.5 rounded-lg border border-border bg-surface/50 px-3 py-1.5 text-[11px] text-text-secondary transition-colors hover:border-border-hover hover:text-text-primary"
                  >
                    {d.label} Dashboard
                    <ExternalLink className="h-3 w-3" strokeWidth={1.75} />
                  </button>
                ))}
              </div>
            )}
            <ProviderTable
              rows={providers}
              summary={s}
              search={providerSearch}
              onSearch={setProviderSearch}
              sort={providerSort}
              onSort={setProviderSort}
            />
            {conversations.length > 0 && (
              <ConversationTable
                rows={conversations}
                search={conversationSearch}
                onSearch={setConversationSearch}
                sort={conversationSort}
                onSort={setConversationSort}
                detail={detail}
              />
            )}
          </div>
        )}
      </div>
      <ConfirmDialog
        open={clearOpen}
        variant="danger"
        title="Clear all usage data?"
        description={
          <>
            <p>
              All token usage records across every provider will be <Strong>permanently deleted</Strong>.
            </p>
            <p>
              Your <Strong>conversations are not affected</Strong> and will remain in History.
            </p>
          </>
        }
        confirmLabel="Delete All"
        cancelLabel="Keep"
        onConfirm={() => void confirmClear()}
        onCancel={() => setClearOpen(false)}
      />
    </div>
  );
}

export function StatCard({ label, value, accent = false }: { label: string; value: string; accent?: boolean }) {
  return (
    <div className="rounded-xl border border-border bg-surface/50 p-4 transition-colors hover:border-border-hover">
      <div className="text-[11px] text-text-muted">{label}</div>
      <div className={'mt-1 text-lg font-bold tabular-nums ' + (accent ? 'gradient-text' : 'text-text-primary')}>{value}</div>
    </div>
  );
}

export function SortArrow({ active, ascending }: { active: boolean; ascending: boolean }) {
  return (
    <span aria-hidden className={'ml-1 inline-block text-[8px] ' + (active ? 'text-accent' : 'text-text-muted/40')}>
      {ascending ? '▲' : '▼'}
    </span>
  );
}

export function Pagination({ page, total, onChange }: { page: number; total: number; onChange: (p: number) => void }) {
  const btn =
    'rounded-md border border-border px-2.5 py-1 text-[11px] text-text-muted transition-colors hover:bg-surface-hover disabled:cursor-not-allowed disabled:opacity-40';
  return (
    <div className="mt-3 flex items-center justify-end gap-2">
      <button type="button" className={btn} disabled={page === 0} onClick={() => onChange(page - 1)}>
        Prev
      </button>
      <span className="text-[11px] text-text-muted tabular-nums">
        {page + 1} / {total}
      </span>
      <button type="button" className={btn} disabled={page >= total - 1} onClick={() => onChange(page + 1)}>
        Next
      </button>
    </div>
  );
}

function Pill({ children }: { children: ReactNode }) {
  return <span className="inline-block max-w-[140px] truncate rounded-md bg-accent-muted px-1.5 py-0.5 align-middle text-[10px] text-accent">{children}</span>;
}

function TableSearch({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder: string }) {
  return (
    <div className="relative w-56">
      <Search className="pointer-events-none absolute top-1/2 left-2.5 h-3 w-3 -translate-y-1/2 text-text-muted" />
      <input
        type="text"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={placeholder}
        aria-label={placeholder}
        className="w-full rounded-lg border border-border bg-transparent py-1.5 pr-2 pl-7 text-[11px] text-text-primary outline-none placeholder:text-text-muted focus:border-border-focus"
      />
    </div>
  );
}

function Th<K extends string>({
  children,
  sortKey,
  sort,
  onSort,
  right = false,
}: {
  children: ReactNode;
  sortKey?: K;
  sort?: SortState<K>;
  onSort?: (k: K) => void;
  right?: boolean;
}) {
  const cls = `px-3 py-2 text-[11px] font-medium text-text-muted ${right ? 'text-right' : 'text-left'}`;
  if (!sortKey || !sort || !onSort) return <th className={cls}>{children}</th>;
  return (
    <th className={cls} aria-sort={sort.key === sortKey ? (sort.ascending ? 'ascending' : 'descending') : 'none'}>
      <button type="button" onClick={() => onSort(sortKey)} className="inline-flex items-center hover:text-text-secondary">
        {children}
        <SortArrow active={sort.key === sortKey} ascending={sort.ascending} />
      </button>
    </th>
  );
}

// The four sortable count columns both tables share.
function TokenHeaders<K extends string>({ sort, onSort }: { sort: SortState<K>; onSort: (k: K) => void }) {
  const cols: [ProviderKey, string][] = [
    ['input_tokens', 'Input'],
    ['output_tokens', 'Output'],
    ['total_tokens', 'Total'],
    ['request_count', 'Requests'],
  ];
  return (
    <>
      {cols.map(([key, label]) => (
        <Th key={key} sortKey={key as string as K} sort={sort} onSort={onSort} right>
          {label}
        </Th>
      ))}
    </>
  );
}

const td = 'px-3 py-2 text-xs text-text-secondary';
const num = `${td} text-right tabular-nums`;

function ProviderTable({
  rows,
  summary,
  search,
  onSearch,
  sort,
  onSort: setSort,
}: {
  rows: ProviderRow[];
  summary: UsageSummary;
  search: string;
  onSearch: (v: string) => void;
  sort: SortState<ProviderKey>;
  onSort: Dispatch<SetStateAction<SortState<ProviderKey>>>;
}) {
  const [page, setPage] = useState(0);
  useEffect(() => setPage(0), [search, rows]);
  const found = useMemo(() => searchRows(rows, search, ['provider', 'model']), [rows, search]);
  const sorted = useMemo(() => sortRows(found, sort), [found, sort]);
  const pages = totalPages(sorted.length);
  const onSort = (k: ProviderKey) => setSort((s) => nextSort(s, k));
  return (
    <section>
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold text-text-primary">Usage by Provider &amp; Model</h2>
        {rows.length > 3 && <TableSearch value={search} onChange={onSearch} placeholder="Search providers or models..." />}
      </div>
      {found.length === 0 ? (
        <div className="flex flex-col items-center rounded-xl border border-border bg-surface/30 py-12 text-center">
          <BarChart3 className="mb-3 h-6 w-6 text-text-muted" strokeWidth={1.5} />
          <p className="text-sm text-text-secondary">No usage data yet</p>
          <p className="mt-1 text-[11px] text-text-muted">Token usage will appear here after your first conversation</p>
        </div>
      ) : (
        <>
          <div className="overflow-x-auto rounded-xl border border-border">
            <table className="w-full border-collapse" data-testid="provider-table">
              <thead className="bg-surface/60">
                <tr>
                  <Th>Provider</Th>
                  <Th>Model</Th>
                  <TokenHeaders sort={sort} onSort={onSort} />
                </tr>
              </thead>
              <tbody>
                {pageRows(sorted, page).map((r) => (
                  <tr key={`${r.provider}\u0000${r.model}`} className="border-t border-border">
                    <td className={td}>
                      <Pill>{capitalizeWords(r.provider)}</Pill>
                    </td>
                    <td className={td}>
                      <span className="block max-w-[200px] truncate" title={r.model}>{r.model}</span>
                    </td>
                    <td className={num}>{formatTokens(r.input_tokens)}</td>
                    <td className={num}>{formatTokens(r.output_tokens)}</td>
                    <td className={`${num} text-text-primary`}>{formatTokens(r.total_tokens)}</td>
                    <td className={num}>{plainCount(r.request_count)}</td>
                  </tr>
                ))}
              </tbody>
              {found.length > 1 && (
                <tfoot className="bg-surface/40">
                  <tr className="border-t border-border font-semibold">
                    <td className={`${td} text-text-primary`} colSpan={2}>Total</td>
                    <td className={num}>{formatTokens(summary.input_tokens)}</td>
                    <td className={num}>{formatTokens(summary.output_tokens)}</td>
                    <td className={`${num} text-text-primary`}>{formatTokens(summary.total_tokens)}</td>
                    <td className={num}>{plainCount(summary.request_count)}</td>
                  </tr>
                </tfoot>
              )}
            </table>
          </div>
          {pages > 1 && <Pagination page={page} total={pages} onChange={setPage} />}
        </>
      )}
    </section>
  );
}

// The conversation whose detail rows are open, and those rows.
interface ConversationDetail {
  expanded: string | null;
  rows: UsageRecord[];
  loading: boolean;
  toggle: (id: string) => void;
  close: () => void;
}

function useConversationDetail(): ConversationDetail {
  const [expanded, setExpanded] = useState<string | null>(null);
  const [rows, setRows] = useState<UsageRecord[]>([]);
  const [loading, setLoading] = useState(false);
  const expandedRef = useRef<string | null>(null);

  const close = useCallback(() => {
    expandedRef.current = null;
    setExpanded(null);
    setRows([]);
    setLoading(false);
  }, []);

  const toggle = useCallback(
    async (id: string) => {
      if (expandedRef.current === id) {
        close();
        return;
      }
      expandedRef.current = id;
      setExpanded(id);
      setRows([]);
      setLoading(true);
      let list: UsageRecord[] = [];
      try {
        list = await commands.getUsageByConversation(id);
      } catch {
        list = [];
      }
      if (expandedRef.current !== id) return;
      setRows(list);
      setLoading(false);
    },
    [close],
  );

  return { expanded, rows, loading, toggle: (id) => void toggle(id), close };
}

function ConversationTable({
  rows,
  search,
  onSearch,
  sort,
  onSort: setSort,
  detail,
}: {
  rows: ConversationRow[];
  search: string;
  onSearch: (v: string) => void;
  sort: SortState<ConversationKey>;
  onSort: Dispatch<SetStateAction<SortState<ConversationKey>>>;
  detail: ConversationDetail;
}) {
  const { expanded, rows: details, loading: detailLoading, toggle } = detail;
  const [page, setPage] = useState(0);
  useEffect(() => setPage(0), [search, rows]);
  const found = useMemo(() => searchRows(rows, search, ['title', 'provider', 'model']), [rows, search]);
  const sorted = useMemo(() => sortRows(found, sort), [found, sort]);
  const pages = totalPages(sorted.length);
  const onSort = (k: ConversationKey) => setSort((s) => nextSort(s, k));

  return (
    <section>
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold text-text-primary">Usage by Conversation</h2>
        {rows.length > 3 && <TableSearch value={search} onChange={onSearch} placeholder="Search conversations..." />}
      </div>
      <div className="overflow-x-auto rounded-xl border border-border">
        <table className="w-full border-collapse" data-testid="conversation-table">
          <thead className="bg-surface/60">
            <tr>
              <th className="w-8" />
              <Th>Conversation</Th>
              <Th>Provider</Th>
              <TokenHeaders sort={sort} onSort={onSort} />
              <Th sortKey="last_active" sort={sort} onSort={onSort} right>Date</Th>
            </tr>
          </thead>
          <tbody>
            {pageRows(sorted, page).map((r) => {
              const open = expanded === r.conversation_id;
              return (
                <Fragment key={r.conversation_id}>
                  <tr
                    onClick={() => toggle(r.conversation_id)}
                    aria-expanded={open}
                    className={'cursor-pointer border-t border-border transition-colors hover:bg-surface-hover/50 ' + (open ? 'bg-surface-hover/50' : '')}
                  >
                    <td className="px-2 py-2 text-text-muted">
                      <ChevronRight className={'h-3.5 w-3.5 transition-transform ' + (open ? 'rotate-90' : '')} />
                    </td>
                    <td className={td}>
                      <span className="block max-w-[200px] truncate text-text-primary" title={r.title}>{r.title}</span>
                    </td>
                    <td className={td}>
                      <Pill>{capitalizeWords(r.provider)}</Pill>
                      <span className="ml-1.5 text-[10px] text-text-muted">{r.model}</span>
                    </td>
                    <td className={num}>{formatTokens(r.input_tokens)}</td>
                    <td className={num}>{formatTokens(r.output_tokens)}</td>
                    <td className={`${num} text-text-primary`}>{formatTokens(r.total_tokens)}</td>
                    <td className={num}>{plainCount(r.request_count)}</td>
                    <td className={`${num} whitespace-nowrap`}>{formatUsageDate(r.last_active)}</td>
                  </tr>
                  {open && (
                    <tr className="bg-bg/40">
                      <td colSpan={8} className="px-4 py-3">
                        {detailLoading ? (
                          <div className="flex justify-center py-2">
                            <Spinner size={16} />
                          </div>
                        ) : details.length === 0 ? (
                          <p className="text-[11px] text-text-muted">No detail rows</p>
                        ) : (
                          <DetailTable rows={details} />
                        )}
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      </div>
      {pages > 1 && <Pagination page={page} total={pages} onChange={setPage} />}
    </section>
  );
}

function DetailTable({ rows }: { rows: UsageRecord[] }) {
  const c = 'px-2 py-1 text-[11px] text-text-secondary';
  const n = `${c} text-right tabular-nums`;
  return (
    <table className="w-full">
      <thead>
        <tr className="text-[10px] text-text-muted">
          <th className="px-2 py-1 text-left font-medium">API Call</th>
          <th className="px-2 py-1 text-left font-medium">Provider</th>
          <th className="px-2 py-1 text-right font-medium">Input</th>
          <th className="px-2 py-1 text-right font-medium">Output</th>
          <th className="px-2 py-1 text-right font-medium">Total</th>
          <th className="px-2 py-1 text-right font-medium">Time</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={r.id}>
            <td className={c}>#{i + 1}</td>
            <td className={c}>
              {capitalizeWords(r.provider)} <span className="text-text-muted">{r.model}</span>
            </td>
            <td className={n}>{formatCount(r.input_tokens)}</td>
            <td className={n}>{formatCount(r.output_tokens)}</td>
            <td className={n}>{formatCount(r.input_tokens + r.output_tokens)}</td>
            <td className={n}>{formatDetailTime(r.created_at)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
