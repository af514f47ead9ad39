// Opening URLs with the system's handler for their scheme (the back end keeps to its scope).
import { invoke } from "./invoke";

export function openUrl(url: string): Promise<void> {
  return invoke<void>("opener.open_url", { url });
}
