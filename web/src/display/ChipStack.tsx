import type { CSSProperties } from "react";
import { INK, type Chip } from "./chips";
import { SiteAvatar } from "./SiteAvatar";

interface ChipStackProps {
  items: Chip[];
  size?: number;
  ring?: string;
  moreFontSize?: number;
  labelFontSize?: number;
  style?: CSSProperties;
}

/** A row of round chips, each overlapping the previous one by 8 px. */
export function ChipStack({ items, size = 28, ring = "#fff", moreFontSize = 10, labelFontSize = 10, style }: ChipStackProps) {
  return (
    <div className="ov-stack" style={{ display: "flex", alignItems: "center", ...style }}>
      {items.map((item, index) => (
        <span
          key={index}
          title={item.isMore ? undefined : item.label}
          style={{
            width: size,
            height: size,
            marginLeft: index === 0 ? 0 : -8,
            borderRadius: "50%",
            boxShadow: `0 0 0 2px ${ring}`,
            overflow: "hidden",
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            flexShrink: 0,
            position: "relative",
            zIndex: items.length - index,
            background: item.isMore ? INK : item.hasIcon ? "#fff" : (item.chipBg ?? "#fff"),
          }}
        >
          <ChipFace item={item} moreFontSize={moreFontSize} labelFontSize={labelFontSize} />
        </span>
      ))}
    </div>
  );
}

function ChipFace({ item, moreFontSize, labelFontSize }: { item: Chip; moreFontSize: number; labelFontSize: number }) {
  if (item.isMore) return <span style={{ color: "#fff", fontWeight: 700, fontSize: moreFontSize }}>{item.label}</span>;
  if (item.hasIcon && item.iconImgStyle) return <span aria-hidden style={item.iconImgStyle} />;
  if (item.domain) return <SiteAvatar domain={item.domain} fontSize={labelFontSize} />;
  return <span style={{ color: item.fg ?? INK, fontWeight: 700, fontSize: labelFontSize }}>{item.token || item.label}</span>;
}
