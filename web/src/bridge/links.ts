import { invokeCommand, isDesktop } from "./transport";

function describe(url: string): string {
  try {
    return new URL(url).origin;
  } catch {
    return "an external link";
  }
}

/** Opens a link outside the page: the system browser in the desktop shell, a new tab in the preview. */
export async function openExternal(url: string): Promise<void> {
  try {
    if (isDesktop) {
      await invokeCommand("open_url", { url });
    } else {
      window.open(url, "_blank", "noopener,noreferrer");
    }
  } catch (error) {
    console.error("[open] could not open", describe(url), error);
  }
}
