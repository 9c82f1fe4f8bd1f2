import type { ComponentType, ReactNode, SVGProps } from 'react';

export type SectionIcon = ComponentType<SVGProps<SVGSVGElement>>;

const icon = (children: ReactNode): SectionIcon =>
  function Icon(props) {
    return (
      <svg viewBox="0 0 24 24" width={16} height={16} fill="none" stroke="currentColor" strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" aria-hidden {...props}>
        {children}
      </svg>
    );
  };

export const CogIcon = icon(
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2.5v3M12 18.5v3M4.5 4.5l2.1 2.1M17.4 17.4l2.1 2.1M2.5 12h3M18.5 12h3M4.5 19.5l2.1-2.1M17.4 6.6l2.1-2.1" />
  </>,
);
export const KeyIcon = icon(
  <>
    <circle cx="8" cy="15" r="4" />
    <path d="m10.8 12.2 9.2-9.2M17 6l3 3M14.5 8.5l2 2" />
  </>,
);
export const ServerIcon = icon(
  <>
    <rect x="3" y="4" width="18" height="7" rx="2" />
    <rect x="3" y="13" width="18" height="7" rx="2" />
    <path d="M7 7.5h.01M7 16.5h.01" strokeWidth={2.2} />
  </>,
);
export const SparklesIcon = icon(
  <>
    <path d="M10 3 11.8 8.2 17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8Z" />
    <path d="M18 14.5 18.8 16.2 20.5 17 18.8 17.8 18 19.5 17.2 17.8 15.5 17 17.2 16.2Z" />
  </>,
);
export const BoltIcon = icon(<path d="M13 2 4 14h7l-1 8 9-12h-7Z" />);
export const BrushIcon = icon(
  <>
    <path d="M18.4 2.6a2 2 0 0 1 2.9 2.9L12 14.8 9.2 12Z" />
    <path d="M9 12.2c-2.2 0-4 1.8-4 4 0 1.5-1 2.6-2 3.3 1 .4 2.3.5 3.6.5 2.8 0 5.2-2 5.2-4.8" />
  </>,
);
