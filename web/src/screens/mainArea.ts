// The main area beside the sidebar that every signed-in screen fills.
export const mainArea = {
  flex: 1,
  minWidth: 0,
  minHeight: 0,
  background: "#fffefb",
  borderTopLeftRadius: 26,
  padding: "30px 44px 28px",
  color: "var(--ov-ink)",
} as const;
