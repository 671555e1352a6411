import { useEffect, useState } from "react";
import { faviconUrl, siteLook } from "./site";

interface SiteAvatarProps {
  domain: string;
  label?: string;
  fontSize?: number;
}

/** A site's coloured initial, covered by its favicon once that has loaded. */
export function SiteAvatar({ domain, label = "", fontSize = 10 }: SiteAvatarProps) {
  const look = siteLook(domain);
  const icon = faviconUrl(domain);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setLoaded(false);
    setFailed(false);
  }, [domain]);
  return (
    <span
      data-testid="site-avatar"
      style={{
        position: "relative",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        width: "100%",
        height: "100%",
        overflow: "hidden",
        background: loaded ? "#fff" : look.background,
        transition: "background 0.18s",
      }}
    >
      <span
        style={{
          color: look.foreground,
          fontWeight: 700,
          fontSize,
          lineHeight: 1,
          opacity: loaded ? 0 : 1,
          transition: "opacity 0.18s",
        }}
      >
        {label || look.initial}
      </span>
      {icon && !failed && (
        <img
          src={icon}
          alt=""
          draggable={false}
          onLoad={() => setLoaded(true)}
          onError={() => setFailed(true)}
          style={{ position: "absolute", inset: 0, width: "100%", height: "100%", objectFit: "cover" }}
        />
      )}
    </span>
  );
}
