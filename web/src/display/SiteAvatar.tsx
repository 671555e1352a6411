import { siteLook } from "./site";

interface SiteAvatarProps {
  domain: string;
  label?: string;
  fontSize?: number;
}

/** A site's initial in its colours; drawn here, so no request names the site to anyone. */
export function SiteAvatar({ domain, label = "", fontSize = 10 }: SiteAvatarProps) {
  const look = siteLook(domain);
  return (
    <span
      data-testid="site-avatar"
      style={{
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        width: "100%",
        height: "100%",
        overflow: "hidden",
        background: look.background,
      }}
    >
      <span style={{ color: look.foreground, fontWeight: 700, fontSize, lineHeight: 1 }}>{label || look.initial}</span>
    </span>
  );
}
