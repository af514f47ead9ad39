import type { TranscriptMessage } from "../store/state";
import type { AppStoreApi } from "../store/store";

/** Moves to the page of the chip's own message's source with that number, and flashes it. */
export function jumpToCitation(store: AppStoreApi, message: TranscriptMessage, idx: number): void {
  const source = message.sources?.find((s) => s.idx === idx);
  if (!source) return;
  store.getState().setCurrentPage(source.page);
  store.getState().setActiveHighlight({ page: source.page, quads: source.quads });
}
