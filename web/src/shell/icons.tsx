// The interface's icons, drawn inline (24 x 24 view box, current colour).
import type { ReactNode } from "react";

function Icon({ size = 18, children, fill = false }: { size?: number; children: ReactNode; fill?: boolean }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill ? "currentColor" : "none"}
      stroke={fill ? "none" : "currentColor"}
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

type P = { size?: number };

export const PadlockIcon = ({ size }: P) => (
  <Icon size={size}>
    <rect x="5" y="11" width="14" height="10" rx="2.5" />
    <path d="M8 11V8a4 4 0 0 1 8 0v3" />
  </Icon>
);
export const MinimizeIcon = ({ size = 14 }: P) => (
  <Icon size={size}>
    <path d="M5 12h14" />
  </Icon>
);
export const MaximizeIcon = ({ size = 14 }: P) => (
  <Icon size={size}>
    <rect x="5" y="5" width="14" height="14" rx="2" />
  </Icon>
);
export const CloseIcon = ({ size = 14 }: P) => (
  <Icon size={size}>
    <path d="M6 6l12 12M18 6L6 18" />
  </Icon>
);
export const HelpIcon = ({ size = 17 }: P) => (
  <Icon size={size}>
    <circle cx="12" cy="12" r="9" />
    <path d="M9.6 9.3a2.5 2.5 0 0 1 4.8.9c0 1.7-2.4 2.1-2.4 3.6" />
    <path d="M12 17h.01" />
  </Icon>
);
export const SidebarIcon = ({ size = 17 }: P) => (
  <Icon size={size}>
    <rect x="3.5" y="4.5" width="17" height="15" rx="2.5" />
    <path d="M9.5 4.5v15" />
  </Icon>
);
export const UserIcon = ({ size = 17 }: P) => (
  <Icon size={size}>
    <circle cx="12" cy="8.5" r="3.5" />
    <path d="M5 20a7 7 0 0 1 14 0" />
  </Icon>
);
export const BellIcon = ({ size = 17 }: P) => (
  <Icon size={size}>
    <path d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z" />
    <path d="M10 20.5a2 2 0 0 0 4 0" />
  </Icon>
);
export const HomeIcon = ({ size = 18 }: P) => (
  <Icon size={size}>
    <path d="M4 11l8-6.5 8 6.5" />
    <path d="M6.5 9.5V19.5h11V9.5" />
  </Icon>
);
export const DevicesIcon = ({ size = 18 }: P) => (
  <Icon size={size}>
    <rect x="3" y="5" width="13" height="10" rx="1.8" />
    <path d="M7 19h5" />
    <rect x="17" y="9" width="4.5" height="10" rx="1.2" />
  </Icon>
);
export const CalendarIcon = ({ size = 18 }: P) => (
  <Icon size={size}>
    <rect x="4" y="5.5" width="16" height="14.5" rx="2.2" />
    <path d="M4 10h16M8.5 3.5v4M15.5 3.5v4" />
  </Icon>
);
export const ChartIcon = ({ size = 18 }: P) => (
  <Icon size={size}>
    <path d="M5 19.5V12M10 19.5V6M15 19.5v-9M20 19.5V4" />
  </Icon>
);
export const GearIcon = ({ size = 18 }: P) => (
  <Icon size={size}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 3.5v2.2M12 18.3v2.2M3.5 12h2.2M18.3 12h2.2M6 6l1.6 1.6M16.4 16.4L18 18M6 18l1.6-1.6M16.4 7.6L18 6" />
  </Icon>
);
export const EyeIcon = ({ size = 19, open }: P & { open: boolean }) => (
  <Icon size={size}>
    <path d="M2.5 12s3.5-6.5 9.5-6.5S21.5 12 21.5 12s-3.5 6.5-9.5 6.5S2.5 12 2.5 12z" />
    <circle cx="12" cy="12" r="2.8" />
    {!open && <path d="M4 20L20 4" />}
  </Icon>
);
