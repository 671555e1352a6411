import { dragOnPress, WindowControls } from "../shell/WindowControls";

export function GateLoadingScreen() {
  return (
    <div data-gate="loading" onMouseDown={dragOnPress} style={{ width: "100vw", height: "100vh", background: "#efeae0" }}>
      <div onMouseDown={dragOnPress} style={{ height: 52, display: "flex", alignItems: "center", justifyContent: "flex-end", padding: "0 10px" }}>
        <WindowControls />
      </div>
    </div>
  );
}
