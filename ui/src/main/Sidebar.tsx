import type { ComponentType, SVGProps } from 'react';

export type PageId = 'chat' | 'history' | 'usage' | 'settings';

type Icon = ComponentType<SVGProps<SVGSVGElement>>;

const svg = (children: React.ReactNode): Icon =>
  function SidebarIcon(props) {
    return (
      <svg viewBox="0 0 24 24" width={18} height={18} fill="none" stroke="currentColor" strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" aria-hidden {...props}>
        {children}
      </svg>
    );
  };

const ChatIcon = svg(
  <>
    <path d="M21 12a8 8 0 0 1-11.6 7.1L4 20.5l1.4-4.6A8 8 0 1 1 21 12Z" />
    <path d="M8.5 12h.01M12 12h.01M15.5 12h.01" strokeWidth={2.2} />
  </>,
);
const ClockIcon = svg(
  <>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 7v5l3 2" />
  </>,
);
const ChartIcon = svg(<path d="M5 20V11M12 20V5M19 20v-6M3 20h18" />);
const CogIcon = svg(
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z" />
  </>,
);

export const sidebarItems: { id: PageId; label: string; icon: Icon }[] = [
  { id: 'chat', label: 'Chat', icon: ChatIcon },
  { id: 'history', label: 'History', icon: ClockIcon },
  { id: 'usage', label: 'Usage', icon: ChartIcon },
  { id: 'settings', label: 'Settings', icon: CogIcon },
];

export function Sidebar({ activePage, onNavigate }: { activePage: PageId; onNavigate: (id: PageId) => void }) {
  return (
    <nav aria-label="Pages" className="sidebar-gradient flex w-[60px] shrink-0 flex-col items-center gap-1.5 py-5">
      {sidebarItems.map(({ id, label, icon: Icon }) => {
        const active = id === activePage;
        return (
          <button
            key={id}
            type="button"
            title={label}
            aria-label={label}
            aria-current={active ? 'page' : undefined}
            onClick={() => onNavigate(id)}
            className={
              'relative flex h-10 w-10 items-center justify-center rounded-xl transition-all duration-200 ' +
              (active
                ? 'bg-accent-muted text-accent-hover shadow-[0_0_12px] shadow-accent/10'
                : 'text-text-muted hover:bg-surface-hover hover:text-text-secondary')
            }
          >
            {active && <span className="absolute top-2 bottom-2 left-0 w-0.5 rounded-r bg-accent" />}
            <Icon />
          </button>
        );
      })}
    </nav>
  );
}
